/*
 * Decides whether a programming write may go out, from timed battery readings, the link statistics
 * and an optional note. A check reads the link first, then takes the lock and runs either the full
 * three-part decision or, once one was allowed, a battery test alone. An allowed decision starts
 * that sequence, and a gap of more than 120 s ends it. Refusals are returned as plain ASCII, while
 * the reasons and the alert for the UI keep their accents.
 */
#include "gate/gate.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace vantrel::gate {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Voltages are kept in millivolts, so the thresholds compare exactly.
constexpr uint32_t kMinMilli = 10900;
constexpr uint32_t kMaxMilli = 15500;
constexpr auto kMaxRTT = milliseconds(400);
constexpr auto kMaxPingAge = seconds(10);
constexpr auto kDropQuiet = seconds(60);
// Two different ages: the newest reading must be at most 10 s old for the battery to be known at
// all, while the lowest value is taken over 30 s.
constexpr auto kCurrent = seconds(10);
constexpr auto kWindow = seconds(30);
constexpr auto kSequenceGap = seconds(120);

const char kLatencyLabel[] = "Conexión rápida";
const char kStabilityLabel[] = "Conexión estable";
const char kBatteryLabel[] = "Batería";

// One decimal. A reading shown against a limit it failed is rounded away
// from that limit, so that 10.86 V is refused as "10.8 V (mín. 10.9)" and
// not as "10.9 V (mín. 10.9)", which reads as if it had passed.
std::string volts(uint32_t milli) { return fmt::format("{:.1f}", milli / 1000.0); }
std::string voltsLow(uint32_t milli) { return fmt::format("{:.1f}", (milli / 100) / 10.0); }
// Adding 99 before the division rounds up: 15540 gives 156 and so 15.6, while 15500 stays 15.5.
std::string voltsHigh(uint32_t milli) { return fmt::format("{:.1f}", ((milli + 99) / 100) / 10.0); }

bool none(base::TimePoint t) { return t == base::TimePoint{}; }

}  // namespace

nlohmann::ordered_json ToJSON(const CheckLine& c) {
  nlohmann::ordered_json j;
  j["label"] = c.label;
  j["ok"] = c.ok;
  j["value"] = c.value;
  return j;
}

nlohmann::ordered_json ToJSON(const Decision& d) {
  nlohmann::ordered_json j;
  j["at"] = d.atMs;
  j["step"] = d.step;
  j["allowed"] = d.allowed;
  // Made as an array up front, so that a decision without checks gives [] and not null.
  auto checks = nlohmann::ordered_json::array();
  for (const auto& c : d.checks) checks.push_back(ToJSON(c));
  j["checks"] = std::move(checks);
  if (!d.reason.empty()) j["reason"] = d.reason;
  if (d.canOverride) j["canOverride"] = true;
  if (!d.note.empty()) j["note"] = d.note;
  return j;
}

Gate::Gate(std::function<LinkStats()> link, std::function<base::TimePoint()> mono,
           std::function<int64_t()> wallMs)
    : link_(std::move(link)), mono_(std::move(mono)), wallMs_(std::move(wallMs)) {
  // Missing clocks are filled in here, so later code calls them untested. A missing link is met in
  // Check instead, by zero statistics that fail the latency test.
  if (!mono_) mono_ = [] { return base::Clock::now(); };
  if (!wallMs_) {
    wallMs_ = [] {
      return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

void Gate::prune(base::TimePoint now) {
  while (!samples_.empty() && now - samples_.front().at > kWindow) samples_.pop_front();
}

void Gate::SetVolts(uint32_t millivolts) {
  std::lock_guard lk(mu_);
  // Read under the lock, so that samples are stored in time order, which lets prune look at the
  // front alone.
  auto now = mono_();
  samples_.push_back({now, millivolts});
  prune(now);
}

// The caller must hold mu_. If the newest reading is too old the battery is unknown, however many
// samples are left.
Gate::Battery Gate::battery(base::TimePoint now) const {
  Battery b;
  if (samples_.empty() || now - samples_.back().at > kCurrent) return b;
  b.known = true;
  b.latest = samples_.back().milli;
  b.lowest = b.latest;
  for (const auto& s : samples_) {
    // Pruning runs only when a reading arrives, which may be 10 s ago, so samples up to 40 s old
    // can still be here and need their own age test.
    if (now - s.at <= kWindow) b.lowest = std::min(b.lowest, s.milli);
  }
  return b;
}

double Gate::Volts() {
  std::lock_guard lk(mu_);
  auto b = battery(mono_());
  return b.known ? b.latest / 1000.0 : 0;
}

std::string Gate::Check(std::string_view step) {
  // The statistics take the connection's lock: read them before ours.
  LinkStats ls = link_ ? link_() : LinkStats{};
  std::lock_guard lk(mu_);
  auto now = mono_();
  // Strictly more than the gap: a write 120 s after the last one still belongs to the sequence. On
  // a lapse this same call goes on to a full decision.
  if (writing_ && now - lastProg_ > kSequenceGap) writing_ = false;
  Battery bat = battery(now);

  // The time of the last write moves on even when the write is then refused, so retries keep the
  // sequence alive and do not reach the link tests.
  if (writing_) {
    // Under way: only the battery is watched, and nothing is recorded.
    lastProg_ = now;
    if (bat.known && bat.latest > kMaxMilli) {
      alert_ = fmt::format("La batería subió a {} V durante la programación. Se detuvo: baja el cargador.",
                           voltsHigh(bat.latest));
      return fmt::format("Vantrel: bateria {} V (max 15.5) durante la programacion", voltsHigh(bat.latest));
    }
    // The latest reading counts here, not the lowest: a dip that has recovered does not stop a
    // sequence under way.
    if (bat.known && bat.latest >= kMinMilli) return {};
    // A note excuses a low or unreadable battery; the test for a high one has already run and
    // ignores it.
    if (!note_.empty()) return {};
    alert_ = "La batería " +
             (bat.known ? fmt::format("bajó a {} V", voltsLow(bat.latest)) : "no se pudo leer") +
             " durante la programación. Se detuvo: conecta el cargador en el carro.";
    return "Vantrel: bateria baja durante la programacion. Conecte el cargador.";
  }

  CheckLine latency{kLatencyLabel, ls.rtt > base::Duration::zero() && ls.rtt <= kMaxRTT, "midiendo…"};
  if (ls.rtt > base::Duration::zero()) {
    // Rounded up, so that 400.5 ms, which fails, is shown as 401 and not as 400.
    latency.value = fmt::format("{} ms (máx. 400)", std::chrono::ceil<milliseconds>(ls.rtt).count());
  }

  bool answered = !none(ls.lastOK) && now - ls.lastOK <= kMaxPingAge;
  bool recentDrop = !none(ls.lastDrop) && now - ls.lastDrop <= kDropQuiet;
  CheckLine stability{kStabilityLabel, answered && !recentDrop, "el taller no contesta"};
  if (recentDrop) {
    auto ago = std::max<int64_t>(0, std::chrono::duration_cast<seconds>(now - ls.lastDrop).count());
    stability.value = fmt::format("se cortó hace {} s", ago);
  } else if (answered) {
    stability.value = "sin cortes en el último minuto";
  }

  // The minimum is held against the lowest value in the window, the maximum against the latest. A
  // note does not turn this line to ok.
  CheckLine battery{kBatteryLabel, bat.known && bat.lowest >= kMinMilli && bat.latest <= kMaxMilli,
                    "no se pudo leer"};
  if (bat.known) {
    if (bat.latest > kMaxMilli) {
      battery.value = fmt::format("{} V (máx. 15.5)", voltsHigh(bat.latest));
    } else if (bat.lowest < kMinMilli) {
      battery.value = fmt::format("{} V (mín. 10.9)", voltsLow(bat.lowest));
    } else {
      battery.value = fmt::format("{} V (entre 10.9 y 15.5)", volts(bat.latest));
    }
  }

  Decision d;
  std::string refusal;
  bool noted = !note_.empty();
  // The first failing rule gives the reason. Only the last two look at the note, which is why they
  // alone set canOverride.
  if (!latency.ok) {
    d.reason = "La conexión está lenta para programar. Prueba con cable de red en las dos computadoras.";
    // The limit is cut off for the refusal: "401 ms (máx. 400)" becomes "401 ms (max. 400)" and
    // then "401 ms". "midiendo…" has no such tail and is kept whole.
    std::string v = AsciiOnly(latency.value);
    constexpr std::string_view kTail = " (max. 400)";
    if (v.ends_with(kTail)) v.resize(v.size() - kTail.size());
    refusal = fmt::format("Vantrel: conexion lenta ({}). No se programa.", v);
  } else if (!stability.ok) {
    d.reason = "La conexión no está estable. Espera un minuto sin cortes y vuelve a intentar.";
    refusal = "Vantrel: la conexion no esta estable. No se programa.";
  } else if (bat.known && bat.latest > kMaxMilli) {
    d.reason = "La batería está muy alta. Baja el cargador: más de 15.5 V daña los módulos.";
    refusal = fmt::format("Vantrel: bateria {} V (max 15.5). Baje el cargador.", voltsHigh(bat.latest));
  } else if (!bat.known && !noted) {
    d.reason =
        "No se pudo leer la batería con el escáner del taller. Revísala con un voltímetro y escribe una nota "
        "para "
        "seguir.";
    refusal = "Vantrel: no se pudo leer la bateria. Escriba una nota en Vantrel.";
    d.canOverride = true;
  } else if (bat.known && bat.lowest < kMinMilli && !noted) {
    d.reason =
        "La batería está baja para programar. Conecta un cargador en el carro, o escribe una nota para "
        "seguir bajo tu "
        "responsabilidad.";
    refusal =
        fmt::format("Vantrel: bateria {} V (min 10.9). Cargador o nota en Vantrel.", voltsLow(bat.lowest));
    d.canOverride = true;
  }

  d.atMs = wallMs_();
  d.step = std::string(step);
  d.checks = {std::move(latency), std::move(stability), std::move(battery)};
  d.note = note_;
  d.allowed = refusal.empty();
  if (d.allowed) {
    // A refusal changes neither the sequence nor the alert, so an earlier alert stays visible.
    writing_ = true;
    lastProg_ = now;
    alert_.clear();
  }
  last_ = d;
  if (onRecord_) onRecord_(d);
  return refusal;
}

Gate::View Gate::GetView() {
  std::lock_guard lk(mu_);
  return View{last_, alert_};
}

void Gate::SetNote(std::string note) {
  std::lock_guard lk(mu_);
  note_ = std::move(note);
  // Changes the text alone: a refused decision stays refused until the next Check weighs the note.
  if (last_) last_->note = note_;
}

void Gate::SetOnRecord(std::function<void(const Decision&)> hook) {
  std::lock_guard lk(mu_);
  onRecord_ = std::move(hook);
}

std::string AsciiOnly(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kFolds[] = {
      {"á", "a"}, {"é", "e"}, {"í", "i"}, {"ó", "o"}, {"ú", "u"}, {"ñ", "n"},   {"Á", "A"},
      {"É", "E"}, {"Í", "I"}, {"Ó", "O"}, {"Ú", "U"}, {"Ñ", "N"}, {"…", "..."}, {"·", "-"},
  };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool folded = false;
    for (const auto& [from, to] : kFolds) {
      if (text.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        folded = true;
        break;
      }
    }
    if (folded) continue;
    // No fold matched, so a single byte is judged. Both bytes of "ü" lie above 126 and fall out,
    // which turns "pingüino" into "pingino".
    unsigned char c = static_cast<unsigned char>(text[i++]);
    if (c >= 32 && c <= 126) out.push_back(static_cast<char>(c));
  }
  return out;
}

base::Result<std::string> CleanNote(std::string_view note) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!note.empty() && space(note.front())) note.remove_prefix(1);
  while (!note.empty() && space(note.back())) note.remove_suffix(1);
  // Characters are counted by their first bytes (anything but a UTF-8
  // continuation byte), so a cut never splits one.
  size_t chars = 0;
  size_t cut = note.size();
  for (size_t i = 0; i < note.size(); i++) {
    if ((static_cast<unsigned char>(note[i]) & 0xC0) == 0x80) continue;
    // The first byte of the 201st character marks the cut; with 200 or fewer the cut stays at the
    // end.
    if (chars == 200) {
      cut = i;
      break;
    }
    chars++;
  }
  if (chars < 5)
    return base::Fail(base::Error("Escribe por qué sigues (por ejemplo: «medí 12.6 V con el voltímetro»)."));
  return std::string(note.substr(0, cut));
}

}  // namespace vantrel::gate
