// The programming gate: asked before every write that programs a module.
//
// Before a programming sequence it checks the link's latency, the link's
// stability and the battery, and lets the write through or refuses it; once
// a sequence is under way (an allowed full decision, then programming writes
// no more than 120 s apart) it checks only the battery. A low or unreadable
// battery can be overridden by the technician's note; a battery that is too
// high, a slow link or an unstable link cannot.
//
// Thread-safe: one lock guards everything. Check() reads the link
// statistics before taking that lock (they take the connection's lock), so
// the gate never holds its lock while taking the connection's. The record
// hook runs under the gate's lock and must not call back into the gate.
// No network or disk work happens here except through the record hook.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::gate {

// The connection's link statistics. A zero duration or time point means
// "none": no ping answered yet, no answered ping, no drop.
struct LinkStats {
  base::Duration rtt{};
  base::TimePoint lastOK{};
  base::TimePoint lastDrop{};
};

// One line of a decision.
struct CheckLine {
  std::string label;
  bool ok = false;
  std::string value;
};

// One full decision, as the UI shows it and the recording keeps it.
struct Decision {
  int64_t atMs = 0;  // wall clock, milliseconds since 1970-01-01 UTC
  std::string step;
  bool allowed = false;
  std::vector<CheckLine> checks;  // always three: latency, stability, battery
  std::string reason;             // for the technician; empty when allowed
  bool canOverride = false;       // a note would let the write through
  std::string note;               // the note in force
};

// {"at","step","allowed","checks":[{"label","ok","value"}...],"reason",
// "canOverride","note"}: "reason" and "note" omitted when empty,
// "canOverride" omitted when false.
nlohmann::ordered_json ToJSON(const Decision& d);
nlohmann::ordered_json ToJSON(const CheckLine& c);

class Gate {
 public:
  // link: the connection's link statistics (called before the gate's lock is
  // taken). mono: steady clock for ages (default base::Clock::now). wallMs:
  // wall clock for "at" (default the system clock, ms since 1970).
  explicit Gate(std::function<LinkStats()> link, std::function<base::TimePoint()> mono = {},
                std::function<int64_t()> wallMs = {});

  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // A battery reading arrived (millivolts).
  void SetVolts(uint32_t millivolts);
  // The latest reading if it is current (at most 10 s old), else 0.
  double Volts();
  // The decision for one programming write of `step`: the refusal text
  // (ASCII, starting with "Vantrel: "), or empty to let it through.
  std::string Check(std::string_view step);

  struct View {
    std::optional<Decision> last;  // the last full decision, a copy
    std::string alert;             // raised during a sequence; empty when none
  };
  View GetView();
  // Stores the note (kept for the gate's life) and puts it into the last
  // decision too. The caller cleans it first (CleanNote).
  void SetNote(std::string note);
  // Called with a copy of every full decision, under the gate's lock.
  void SetOnRecord(std::function<void(const Decision&)> hook);

 private:
  struct Sample {
    base::TimePoint at;
    uint32_t milli;
  };
  struct Battery {
    bool known = false;
    uint32_t latest = 0;  // millivolts
    uint32_t lowest = 0;
  };
  Battery battery(base::TimePoint now) const;
  void prune(base::TimePoint now);

  std::function<LinkStats()> link_;
  std::function<base::TimePoint()> mono_;
  std::function<int64_t()> wallMs_;

  std::mutex mu_;
  std::deque<Sample> samples_;
  std::string note_;
  bool writing_ = false;
  base::TimePoint lastProg_{};
  std::optional<Decision> last_;
  std::string alert_;
  std::function<void(const Decision&)> onRecord_;
};

// Folds the Spanish letters to ASCII ("á" → "a", "Ñ" → "N", "…" → "...",
// "·" → "-") and drops every other character outside space..'~'. Every text
// that goes to the factory software passes through here.
std::string AsciiOnly(std::string_view text);

// The technician's note as the gate keeps it: white space trimmed, at least
// 5 characters (else the error the UI shows), at most the first 200
// characters (UTF-8 characters, not bytes).
base::Result<std::string> CleanNote(std::string_view note);

}  // namespace vantrel::gate
