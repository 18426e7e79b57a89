// vantrel-transparency: runs the transparency scripts against a J2534
// library loaded directly (--direct) and against a library that reaches the
// same device through the whole chain (--chain: our pass-thru library), and
// compares the two runs call by call. Every difference is a fault, unless
// it is one of the intended differences below, each named with its reason
// and printed when it applies. Each run is also held to the Timeout window
// and to J2534's ExtraDataIndex rule on its own. Differences seen and not
// mended yet are listed as pending, with who mends them: printed, not
// failing the run.
//
//   vantrel-transparency --direct LIB --chain LIB [--seed N] [--calls N]
//                        [--margin MS] [--only SCRIPT] [--transcript DIR]
//
// Exit status: 0 when the runs agree but for intended and pending
// differences, 1 when they differ otherwise, a call left its Timeout window
// or a message broke the rule; 2 on wrong use or a library that does not
// load.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "clock.h"
#include "runner.h"

namespace vantrel::transparency {

namespace {

// One field of one call that differs between the runs.
struct Diff {
  const Rec* a;  // the library loaded directly
  const Rec* b;  // the chain
  std::string field, expected, got;
};

// A difference the runner accepts, by name, with the reason.
struct Allowance {
  const char* name;
  const char* reason;
  std::function<bool(const Diff&)> applies;
};

bool startsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// The texts of our pass-thru library's own refusals that differ from a
// local library's words for the same refusal.
bool ownText(const std::string& t) { return startsWith(t, "Vantrel") || t == "canal no valido"; }

const std::vector<Allowance>& intended() {
  static const std::vector<Allowance> rules = {
      {"own-texts",
       "our pass-thru library answers some calls itself (its argument checks, a closed library, an ioctl it "
       "does not carry, a second PassThruOpen) in words of its own; the status is the same",
       [](const Diff& d) {
         if (d.field == "lastError.text")
           return d.a->ErrClass == d.b->ErrClass && d.a->Status == d.b->Status && ownText(d.got);
         return d.a->Fn == "PassThruGetLastError" && d.field == "out.text" && !d.expected.empty() &&
                ownText(d.got);
       }},
      {"closed-library",
       "after PassThruClose our library has no link to the shop to ask: the calls that would go there fail "
       "with ERR_DEVICE_NOT_CONNECTED (PassThruReadMsgs too), where a local library looks the ID up and "
       "answers ERR_INVALID_DEVICE_ID or ERR_INVALID_CHANNEL_ID",
       [](const Diff& d) {
         bool which = d.field == "status" || d.field == "lastError.text";
         return which && d.a->Closed && d.b->Status == 8 && (d.a->Status == 26 || d.a->Status == 2);
       }},
      {"open-clears-text",
       "our library empties the last error text when PassThruOpen succeeds, so PassThruGetLastError before "
       "any later failure gives an empty text; a local library keeps the text of the failure before the "
       "opening (J2534 gives the text a meaning only after a failure)",
       [](const Diff& d) {
         return d.a->Fn == "PassThruGetLastError" && d.a->FreshOpen &&
                ((d.field == "out.class" && d.got == "empty") || (d.field == "out.text" && d.got.empty()));
       }},
      {"dll-version",
       "PassThruReadVersion's DLL version is our library's own (\"Vantrel 1.1\"); the firmware and API "
       "versions are the shop's",
       [](const Diff& d) {
         return d.a->Fn == "PassThruReadVersion" && d.field == "out.DllVersion" && d.got == "Vantrel 1.1";
       }},
      {"filter-message-too-long",
       "a filter message with DataSize above 4128: a local library refuses it with ERR_INVALID_MSG "
       "(\"mensaje demasiado largo\"); our library cannot carry it in a request and answers as for any "
       "request that overflows, ERR_FAILED (\"Vantrel: mensaje demasiado grande\"), sending nothing",
       [](const Diff& d) {
         return d.a->Fn == "PassThruStartMsgFilter" && d.a->Status == 10 && d.b->Status == 7 &&
                (d.field == "status" || d.field == "lastError.text");
       }},
      {"write-too-many",
       "a write of more than 4096 messages: a local library refuses it with ERR_EXCEEDED_LIMIT "
       "(\"demasiados mensajes\"); one request carries at most 4096, so our library answers as for a "
       "request that overflows, ERR_FAILED (\"Vantrel: mensaje demasiado grande\")",
       [](const Diff& d) {
         return d.a->Fn == "PassThruWriteMsgs" && d.a->Status == 12 && d.b->Status == 7 &&
                (d.field == "status" || d.field == "lastError.text");
       }},
  };
  return rules;
}

// Differences seen and not mended yet; each names who mends it. They are
// printed as pending and do not fail the run; once mended, delete the entry.
const std::vector<Allowance>& pending() {
  static const std::vector<Allowance> rules = {};
  return rules;
}

std::string hex(const Bytes& b) {
  std::string s;
  for (size_t i = 0; i < b.size() && i < 48; ++i) s += fmt::format("{}{:02X}", i ? " " : "", b[i]);
  if (b.size() > 48) s += fmt::format(" ... ({} bytes)", b.size());
  return s;
}

std::string statusText(std::int32_t st) {
  if (st == 0) return "0 STATUS_NOERROR";
  if (st < 0) return "not exported";
  return fmt::format("{} {}", st, vci::statusName(static_cast<std::uint32_t>(st)));
}

std::string line(const Rec& r) {
  std::string s = fmt::format("{}#{} {}({}) -> {}", r.Script, r.Index, r.Fn, r.Args, statusText(r.Status));
  for (const auto& [k, v] : r.Outs) s += fmt::format(" {}={}", k, v);
  if (!r.ErrClass.empty()) s += fmt::format(" lastError={}:\"{}\"", r.ErrClass, r.ErrText);
  if (!r.Window.empty()) s += fmt::format(" window={} ({:.0f} ms)", r.Window, r.Ms);
  if (!r.EarlyBy.empty()) s += fmt::format(" early by {}", r.EarlyBy);
  for (size_t i = 0; i < r.Msgs.size(); ++i) {
    const auto& m = r.Msgs[i];
    s += fmt::format("\n    msg[{}] proto {} rx {:#x} tx {:#x} ts {} size {} extra {} data {}", i,
                     m.ProtocolID, m.RxStatus, m.TxFlags, m.Order, m.DataSize, m.ExtraDataIndex, hex(m.Data));
  }
  return s;
}

void diffRec(const Rec& a, const Rec& b, std::vector<Diff>& out) {
  auto d = [&](std::string field, std::string e, std::string g) {
    if (e != g) out.push_back({&a, &b, std::move(field), std::move(e), std::move(g)});
  };
  d("status", statusText(a.Status), statusText(b.Status));
  size_t n = std::max(a.Outs.size(), b.Outs.size());
  for (size_t i = 0; i < n; ++i) {
    std::string name = i < a.Outs.size() ? a.Outs[i].first : b.Outs[i].first;
    d("out." + name, i < a.Outs.size() ? a.Outs[i].second : "(none)",
      i < b.Outs.size() ? b.Outs[i].second : "(none)");
  }
  d("messages", fmt::format("{}", a.Msgs.size()), fmt::format("{}", b.Msgs.size()));
  for (size_t i = 0; i < a.Msgs.size() && i < b.Msgs.size(); ++i) {
    const auto &x = a.Msgs[i], &y = b.Msgs[i];
    auto f = [&](const char* name, auto u, auto v) {
      d(fmt::format("msg[{}].{}", i, name), fmt::format("{}", u), fmt::format("{}", v));
    };
    f("ProtocolID", x.ProtocolID, y.ProtocolID);
    f("RxStatus", x.RxStatus, y.RxStatus);
    f("TxFlags", x.TxFlags, y.TxFlags);
    f("Timestamp order", x.Order, y.Order);
    f("DataSize", x.DataSize, y.DataSize);
    f("ExtraDataIndex", x.ExtraDataIndex, y.ExtraDataIndex);
    if (x.Data != y.Data) {
      // Shown from the first byte that differs.
      size_t at = 0;
      while (at < x.Data.size() && at < y.Data.size() && x.Data[at] == y.Data[at]) ++at;
      auto from = [at](const Bytes& b) {
        return fmt::format(
            "{} bytes, from byte {}: {}", b.size(), at,
            hex(Bytes(b.begin() + static_cast<std::ptrdiff_t>(std::min(at, b.size())), b.end())));
      };
      out.push_back({&a, &b, fmt::format("msg[{}].Data", i), from(x.Data), from(y.Data)});
    }
  }
  d("lastError.class", a.ErrClass, b.ErrClass);
  if (a.ErrClass == b.ErrClass) d("lastError.text", a.ErrText, b.ErrText);
  d("window", a.Window, b.Window);
}

struct Options {
  std::string direct, chain, only, transcripts;
  std::uint32_t seed = 25;
  int calls = 2000;
  double margin = 250;
};

std::vector<Rec> run(const vci::driver& d, const Script& s, double margin) {
  Ctx c(d, margin);
  c.script = s.Name;
  for (const auto& step : s.Steps) step(c);
  // A script that stopped half-way must not leave the device open for the
  // next one.
  if (!c.closed) (void)d.PassThruClose(c.H("dev"));
  return std::move(c.recs);
}

void writeTranscript(const std::string& dir, const std::string& name, const std::vector<Rec>& recs) {
  if (dir.empty()) return;
  std::ofstream f(dir + "/" + name + ".txt");
  for (const auto& r : recs) f << line(r) << "\n";
}

int usage() {
  std::fprintf(stderr,
               "usage: vantrel-transparency --direct LIB --chain LIB [--seed N] [--calls N] [--margin MS] "
               "[--only SCRIPT] [--transcript DIR]\n");
  return 2;
}

}  // namespace

int Main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--direct")
      o.direct = value();
    else if (a == "--chain")
      o.chain = value();
    else if (a == "--seed")
      o.seed = static_cast<std::uint32_t>(std::stoul(value()));
    else if (a == "--calls")
      o.calls = std::stoi(value());
    else if (a == "--margin")
      o.margin = std::stod(value());
    else if (a == "--only")
      o.only = value();
    else if (a == "--transcript")
      o.transcripts = value();
    else
      return usage();
  }
  if (o.direct.empty() || o.chain.empty()) return usage();
  auto direct = vci::bindDriver(o.direct);
  if (!direct) {
    std::fprintf(stderr, "vantrel-transparency: %s\n", direct.error().Text().c_str());
    return 2;
  }
  auto chain = vci::bindDriver(o.chain);
  if (!chain) {
    std::fprintf(stderr, "vantrel-transparency: %s\n", chain.error().Text().c_str());
    return 2;
  }
  std::string clocks;
  for (const char* n : ClockNames()) clocks += std::string(clocks.empty() ? "" : ", ") + n;
  std::printf("transparency: %s directly against %s through the chain; seed %u, margin %.0f ms, clocks %s\n",
              o.direct.c_str(), o.chain.c_str(), o.seed, o.margin, clocks.c_str());

  std::map<std::string, std::vector<const Diff*>> allowed, held;
  std::vector<const Diff*> faults;
  // Kept until the end: the differences point into them.
  std::vector<std::vector<Rec>> keep;
  std::vector<std::vector<Diff>> diffs;
  keep.reserve(64);
  diffs.reserve(64);
  int calls = 0;
  for (auto& s : Scripts(o.seed, o.calls)) {
    if (!o.only.empty() && s.Name != o.only) continue;
    auto t0 = ClockNow()[0];
    if (s.Learned) {
      run(*direct, s, o.margin);
      s.Learned();
    }
    keep.push_back(run(*direct, s, o.margin));
    const auto& a = keep.back();
    auto t1 = ClockNow()[0];
    keep.push_back(run(*chain, s, o.margin));
    const auto& b = keep.back();
    auto t2 = ClockNow()[0];
    writeTranscript(o.transcripts, s.Name + ".direct", a);
    writeTranscript(o.transcripts, s.Name + ".chain", b);
    calls += static_cast<int>(a.size());
    diffs.emplace_back();
    auto& ds = diffs.back();
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) diffRec(a[i], b[i], ds);
    // What J2534 asks of every returned message, in each run: on CAN and
    // ISO15765 no message carries extra data, so ExtraDataIndex is its
    // DataSize.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      for (const auto& [run, r] : {std::pair{"direct", &a[i]}, std::pair{"chain", &b[i]}}) {
        for (size_t m = 0; m < r->Msgs.size(); ++m) {
          const auto& x = r->Msgs[m];
          if (x.ExtraDataIndex != x.DataSize) {
            ds.push_back({&a[i], &b[i], fmt::format("j2534.{}.msg[{}].ExtraDataIndex", run, m),
                          fmt::format("{} (DataSize)", x.DataSize), fmt::format("{}", x.ExtraDataIndex)});
          }
        }
      }
    }
    // A call outside its window is a fault of that run even when the other
    // run's call was too.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (!a[i].Window.empty() && a[i].Window != "ok")
        ds.push_back({&a[i], &b[i], "window.direct", "ok", a[i].Window});
      if (!b[i].Window.empty() && b[i].Window != "ok")
        ds.push_back({&a[i], &b[i], "window.chain", "ok", b[i].Window});
    }
    int own = 0;
    for (const auto& d : ds) {
      bool done = false;
      for (const auto& rule : intended()) {
        if (rule.applies(d)) {
          allowed[rule.name].push_back(&d);
          done = true;
          break;
        }
      }
      for (const auto& rule : pending()) {
        if (done) break;
        if (rule.applies(d)) {
          held[rule.name].push_back(&d);
          done = true;
        }
      }
      if (!done) {
        faults.push_back(&d);
        ++own;
      }
    }
    std::printf("script %-9s %4zu calls: direct %5.1f s, chain %5.1f s, %d unexplained differences\n",
                s.Name.c_str(), a.size(), (t1 - t0) / 1000, (t2 - t1) / 1000, own);
    std::fflush(stdout);
  }

  auto show = [](const Diff& d) {
    std::printf("    %s#%d %s(%s) %s: expected %s, got %s\n", d.a->Script.c_str(), d.a->Index,
                d.a->Fn.c_str(), d.a->Args.c_str(), d.field.c_str(), d.expected.c_str(), d.got.c_str());
  };
  for (const auto& rule : intended()) {
    auto it = allowed.find(rule.name);
    if (it == allowed.end()) continue;
    std::printf("intended difference %s (%zu times): %s\n", rule.name, it->second.size(), rule.reason);
    for (size_t i = 0; i < it->second.size() && i < 3; ++i) show(*it->second[i]);
  }
  for (const auto& rule : pending()) {
    auto it = held.find(rule.name);
    if (it == held.end()) {
      std::printf("PENDING %s: not seen in this run (once mended on every target, delete its entry)\n",
                  rule.name);
      continue;
    }
    std::printf("PENDING difference %s (%zu times): %s\n", rule.name, it->second.size(), rule.reason);
    for (size_t i = 0; i < it->second.size() && i < 3; ++i) show(*it->second[i]);
  }
  if (!faults.empty()) {
    std::printf("FAULT: %zu differences with no reason (or calls outside their window); by kind:\n",
                faults.size());
    // The same function, field and values: one line with how often.
    std::map<std::string, std::pair<int, const Diff*>> kinds;
    std::vector<std::string> order;
    for (const auto* d : faults) {
      std::string k = fmt::format("{} {}: expected {}, got {}", d->a->Fn, d->field, d->expected, d->got);
      auto [it, fresh] = kinds.try_emplace(k, 0, d);
      if (fresh) order.push_back(k);
      it->second.first++;
    }
    for (const auto& k : order) {
      const auto& [n, d] = kinds[k];
      std::printf("  %4dx %s (first: %s#%d %s)\n", n, k.c_str(), d->a->Script.c_str(), d->a->Index,
                  d->a->Args.c_str());
    }
    std::printf("the calls, as each run wrote them:\n");
    const Rec* last = nullptr;
    int shown = 0;
    for (const auto* d : faults) {
      if (d->a != last) {
        if (++shown > 30) {
          std::printf("  ... and more\n");
          break;
        }
        std::printf("  direct: %s\n  chain:  %s\n", line(*d->a).c_str(), line(*d->b).c_str());
        last = d->a;
      }
      std::printf("    %s: expected %s, got %s\n", d->field.c_str(), d->expected.c_str(), d->got.c_str());
    }
  }
  std::printf("transparency: %d calls each way, %zu faults\n", calls, faults.size());
  return faults.empty() ? 0 : 1;
}

}  // namespace vantrel::transparency

int main(int argc, char** argv) { return vantrel::transparency::Main(argc, argv); }
