// The HTML page: one file, its style, script and plot inline, nothing
// fetched from anywhere. Every text from the recording is escaped: a
// recording is outside input and must not put markup into the page.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "trace.h"

namespace vantrel::rectool {

namespace {

// Replaces the characters that carry meaning in HTML, both quote marks included, so the result
// also fits quoted attribute values.
std::string esc(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        o += "&amp;";
        break;
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '"':
        o += "&quot;";
        break;
      case '\'':
        o += "&#39;";
        break;
      default:
        o.push_back(c);
    }
  }
  return o;
}

// Texts must be valid UTF-8 in the page; a damaged recording may hold other bytes.
std::string clean(std::string_view s) {
  // The replace handler puts U+FFFD where bytes are not valid UTF-8; by default dump would throw
  // on them. The result is still a JSON literal, which text parses back.
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string text(std::string_view s) {
  std::string q = clean(s);  // a JSON string: quoted, with escapes
  // Parsed without exceptions: a failure would give a value that is not a string, and so an empty
  // text.
  auto back = nlohmann::json::parse(q, nullptr, false);
  return esc(back.is_string() ? back.get<std::string>() : std::string());
}

// Positions are in viewBox units, with y growing downward. The bands run from 20 to 190 (round
// trips), 230 to 360 (battery) and 400 to 430 (gates); the gaps hold their labels, and the space
// below the last holds the time ticks.
constexpr int kW = 1100;  // plot width
constexpr int kLeft = 60, kRight = 20;
constexpr int kRttTop = 20, kRttH = 170;
constexpr int kVoltTop = 230, kVoltH = 130;
constexpr int kGateTop = 400, kGateH = 30;
constexpr int kH = 460;

// Maps milliseconds to x between the margins, which leave 1020 units: with end 10, a time of 5000
// gives 60 + 1020 * 0.5 = 570. An end of zero puts everything at the left edge.
struct XScale {
  double end;  // seconds
  double operator()(int64_t tMs) const {
    return kLeft + (kW - kLeft - kRight) * (end > 0 ? (tMs / 1000.0) / end : 0);
  }
};

// Rounds span / ticks up to 1, 2, 5 or 10 times a power of ten: 37 over 10 ticks gives raw 3.7, p
// 1 and a step of 5. span must be above zero because of the logarithm.
double niceStep(double span, int ticks) {
  double raw = span / ticks;
  double p = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * p >= raw) return m * p;
  }
  return 10 * p;
}

void plot(std::string& o, const Tracer& tr) {
  // At least one second, so that an empty recording still gives niceStep a positive span.
  double endS = std::max(1.0, tr.LastT() / 1000.0);
  XScale x{endS};
  o += fmt::format(
      R"(<svg id="plot" viewBox="0 0 {} {}" width="{}" height="{}" role="img" aria-label="timeline">)", kW,
      kH, kW, kH);
  // Time axis ticks and grid.
  double step = niceStep(endS, 10);
  // The slack keeps the last tick when repeated adding of step lands a hair above endS.
  for (double s = 0; s <= endS + 1e-9; s += step) {
    double px = x(static_cast<int64_t>(s * 1000));
    o += fmt::format(R"(<line class="grid" x1="{:.1f}" y1="{}" x2="{:.1f}" y2="{}"/>)", px, kRttTop, px,
                     kGateTop + kGateH);
    o += fmt::format(R"(<text class="tick" x="{:.1f}" y="{}" text-anchor="middle">{:g} s</text>)", px,
                     kGateTop + kGateH + 16, s);
  }

  // Round trips: bars from the axis, one per call, the slowest kept where
  // several fall on one pixel column.
  const auto& calls = tr.Calls();
  int64_t maxRtt = 10;
  for (const auto& c : calls) maxRtt = std::max(maxRtt, c.rtt);
  // Four round steps make the top of the scale: a slowest call of 130 ms gives raw 32.5, a step of
  // 50 and a top of 200.
  double top = niceStep(static_cast<double>(maxRtt), 4) * 4;
  if (top < maxRtt) top = maxRtt;
  auto yr = [&](double ms) { return kRttTop + kRttH - kRttH * std::min(1.0, ms / top); };
  o += fmt::format(R"(<text class="label" x="{}" y="{}">round trip of each call (ms)</text>)", kLeft,
                   kRttTop - 6);
  for (int i = 0; i <= 4; i++) {
    double v = top * i / 4;
    o += fmt::format(R"(<text class="tick" x="{}" y="{:.1f}" text-anchor="end">{:g}</text>)", kLeft - 6,
                     yr(v) + 4, v);
    o += fmt::format(R"(<line class="grid" x1="{}" y1="{:.1f}" x2="{}" y2="{:.1f}"/>)", kLeft, yr(v),
                     kW - kRight, yr(v));
  }
  // Holds pointers into calls, one slot per unit of width, which bounds the page to kW bars
  // however long the recording is.
  std::vector<const CallPoint*> column(kW, nullptr);
  for (const auto& c : calls) {
    int px = std::clamp(static_cast<int>(x(c.t)), 0, kW - 1);
    if (!column[px] || c.rtt > column[px]->rtt || (c.status && !column[px]->status)) column[px] = &c;
  }
  for (int px = 0; px < kW; px++) {
    const CallPoint* c = column[px];
    if (!c) continue;
    // The added 0.5 leaves a sliver visible for a call of 0 ms, whose bar would otherwise have no
    // height.
    o += fmt::format(
        R"(<rect class="{}" x="{}" y="{:.1f}" width="2" height="{:.1f}"><title>{:.3f} s {} {} ms {}</title></rect>)",
        c->status ? "rtt bad" : "rtt", px, yr(static_cast<double>(c->rtt)),
        kRttTop + kRttH - yr(static_cast<double>(c->rtt)) + 0.5, c->t / 1000.0, esc(c->name), c->rtt,
        c->status ? esc(StatusName(c->status)) : "");
  }
  if (calls.empty()) {
    o += fmt::format(R"(<text class="empty" x="{}" y="{}">no call was answered</text>)", kW / 2,
                     kRttTop + kRttH / 2);
  }

  // Battery: a line over the readings, with the programming limits.
  double vlo = 9, vhi = 16;
  // The scale covers 9 to 16 V and widens to whole volts: a reading of 7.4 V lowers vlo to 7. It
  // never shrinks, so yv cannot divide by zero.
  for (const auto& v : tr.Volts())
    vlo = std::min(vlo, std::floor(v.volts)), vhi = std::max(vhi, std::ceil(v.volts));
  auto yv = [&](double v) { return kVoltTop + kVoltH - kVoltH * (v - vlo) / (vhi - vlo); };
  o += fmt::format(R"(<text class="label" x="{}" y="{}">battery (V)</text>)", kLeft, kVoltTop - 6);
  for (double v = vlo; v <= vhi + 1e-9; v += 1) {
    o += fmt::format(R"(<text class="tick" x="{}" y="{:.1f}" text-anchor="end">{:g}</text>)", kLeft - 6,
                     yv(v) + 4, v);
  }
  // The same two limits decide further down which readings get a circle; change them together.
  for (double lim : {10.9, 15.5}) {
    o += fmt::format(
        R"(<line class="limit" x1="{}" y1="{:.1f}" x2="{}" y2="{:.1f}"><title>{} V</title></line>)", kLeft,
        yv(lim), kW - kRight, yv(lim), lim);
  }
  if (!tr.Volts().empty()) {
    std::string pts;
    int lastPx = -1;
    for (const auto& v : tr.Volts()) {
      int px = static_cast<int>(x(v.t));
      if (px == lastPx) continue;  // one point per pixel column is all a line can show
      lastPx = px;
      pts += fmt::format("{},{:.1f} ", px, yv(v.volts));
    }
    o += fmt::format(R"(<polyline class="volts" points="{}"/>)", pts);
    double lowest = tr.Volts().front().volts;
    for (const auto& v : tr.Volts()) lowest = std::min(lowest, v.volts);
    // Goes over the readings themselves, not the thinned line, which keeps the first of each pixel
    // column: a short dip missing from the line still gets its circle.
    for (const auto& v : tr.Volts()) {
      if (v.volts < 10.9 || v.volts > 15.5) {
        o += fmt::format(
            R"(<circle class="vbad" cx="{:.1f}" cy="{:.1f}" r="3"><title>{:.3f} s {:.1f} V</title></circle>)",
            x(v.t), yv(v.volts), v.t / 1000.0, v.volts);
      }
    }
  } else {
    o += fmt::format(R"(<text class="empty" x="{}" y="{}">no battery reading</text>)", kW / 2,
                     kVoltTop + kVoltH / 2);
  }

  // Gate decisions.
  o += fmt::format(R"(<text class="label" x="{}" y="{}">gate decisions</text>)", kLeft, kGateTop - 6);
  for (const auto& g : tr.Gates()) {
    o += fmt::format(
        R"(<rect class="{}" x="{:.1f}" y="{}" width="6" height="{}"><title>{:.3f} s {}: {}{}</title></rect>)",
        g.allowed ? "gok" : "gbad", x(g.t) - 3, kGateTop, kGateH, g.t / 1000.0,
        g.allowed ? "allowed" : "refused", text(g.step), g.reason.empty() ? "" : " — " + text(g.reason));
  }
  o += "</svg>";
}

// The class names are those that plot and WriteHTML put on their elements, so rename them
// together. The tr rules for tecnico, taller and vantrel match rows by their from text.
const char kStyle[] = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:20px;color:#222;background:#fafafa}
h1{font-size:20px;margin:0 0 6px}
.sum{margin:0 0 12px;color:#444}
.ending{background:#fff3cd;border:1px solid #e0c36a;padding:6px 10px;margin:8px 0}
svg{background:#fff;border:1px solid #ddd}
.grid{stroke:#eee}.tick{font-size:11px;fill:#666}.label{font-size:12px;fill:#333;font-weight:600}
.empty{font-size:12px;fill:#999;text-anchor:middle}
.rtt{fill:#3b7dd8}.rtt.bad{fill:#d9534f}
.volts{fill:none;stroke:#2a9d5c;stroke-width:1.5}.vbad{fill:#d9534f}
.limit{stroke:#e0a000;stroke-dasharray:4 3}
.gok{fill:#2a9d5c}.gbad{fill:#d9534f}
.tools{margin:14px 0 6px}
table{border-collapse:collapse;width:100%;background:#fff;font:12px/1.35 ui-monospace,monospace}
td,th{border-bottom:1px solid #eee;padding:2px 6px;vertical-align:top;text-align:left}
td.t{text-align:right;white-space:nowrap;color:#666}
tr.tecnico td.f{color:#3b5bdb}tr.taller td.f{color:#2b8a3e}tr.vantrel td.f{color:#a61e4d}
tr.bad{background:#fff0f0}tr.gate{background:#f3f0ff}
.d{color:#555;padding-left:1.5em;white-space:pre-wrap}
)";

// A row stays visible when it passes both controls: the checkbox wants the class bad, the search
// box a match in any case within the row's text, details included.
const char kScript[] = R"(
const q=document.getElementById('q'),bad=document.getElementById('bad');
function f(){const s=q.value.toLowerCase(),b=bad.checked;
for(const r of document.querySelectorAll('#trace tbody tr')){
const show=(!b||r.classList.contains('bad'))&&(!s||r.textContent.toLowerCase().includes(s));
r.style.display=show?'':'none';}}
q.addEventListener('input',f);bad.addEventListener('change',f);
)";

}  // namespace

// Collects the page in one string and writes it at the end. It returns no error, so the caller has
// to check the stream.
void WriteHTML(std::ostream& out, const Page& page, const Tracer& tr) {
  std::string o;
  o += "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\">";
  // Loads are blocked by default; inline style and script need their own grants, or the browser
  // would ignore the ones this page carries.
  o +=
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
      "script-src 'unsafe-inline'\">";
  o += "<title>" + text(page.title) + "</title><style>" + kStyle + "</style></head><body>";
  o += "<h1>" + text(page.title) + "</h1>";

  std::vector<int64_t> rtts;
  size_t failed = 0;
  for (const auto& c : tr.Calls()) {
    rtts.push_back(c.rtt);
    if (c.status) failed++;
  }
  // pct and the slowest value, taken from the back, both rely on this order.
  std::sort(rtts.begin(), rtts.end());
  // Picks the element at p * n, rounded down and capped at the last: with 50 calls the median is
  // index 25 and p99 index 49. Without calls it gives 0.
  auto pct = [&](double p) {
    return rtts.empty() ? 0 : rtts[std::min(rtts.size() - 1, static_cast<size_t>(p * rtts.size()))];
  };
  size_t refused = 0;
  for (const auto& g : tr.Gates()) refused += g.allowed ? 0 : 1;
  o += fmt::format(
      "<p class=\"sum\">{:.1f} s recorded · {} calls answered ({} failed) · round trip median {} ms, "
      "p99 {} ms, slowest {} ms · {} battery readings · {} gate decisions ({} refused)</p>",
      tr.LastT() / 1000.0, rtts.size(), failed, pct(0.5), pct(0.99), rtts.empty() ? 0 : rtts.back(),
      tr.Volts().size(), tr.Gates().size(), refused);
  if (!page.ending.empty()) o += "<p class=\"ending\">" + text(page.ending) + "</p>";
  plot(o, tr);

  o += "<div class=\"tools\"><label>Filter <input id=\"q\" type=\"search\"></label> "
       "<label><input id=\"bad\" type=\"checkbox\"> only failures and refusals</label></div>";
  o += "<table id=\"trace\"><thead><tr><th>time (s)</th><th>from</th><th>what</th></tr></thead><tbody>\n";
  for (const auto& r : page.rows) {
    std::string cls = text(r.from);
    if (r.failed) cls += " bad";
    if (r.kind == "gate") cls += " gate";
    o += fmt::format("<tr class=\"{}\"><td class=\"t\">{:.3f}</td><td class=\"f\">{}</td><td>{}", cls,
                     r.t / 1000.0, text(r.from), text(r.text));
    if (!r.details.empty()) {
      o += "<div class=\"d\">";
      for (size_t i = 0; i < r.details.size(); i++) {
        // The style of class d keeps line breaks, so a newline is enough between details.
        if (i) o += "\n";
        o += text(r.details[i]);
      }
      o += "</div>";
    }
    o += "</td></tr>\n";
  }
  o += "</tbody></table>";
  if (page.rowsLeftOut) {
    o += fmt::format(
        "<p class=\"ending\">{} more records are not listed here (the plot has them all); "
        "<code>vantrel-rec FILE</code> prints every one.</p>",
        page.rowsLeftOut);
  }
  // Placed last because the script looks up its elements as soon as it runs.
  o += std::string("<script>") + kScript + "</script></body></html>\n";
  out << o;
}

}  // namespace vantrel::rectool
