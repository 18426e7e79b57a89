/*
 * Tests the gate on clocks and link statistics that the test sets by hand, so each age limit can
 * be hit exactly. A table of full decisions checks the refusal, the three lines, the reason and
 * the recorded copy together; further tests follow a sequence through its battery-only checks, its
 * alert and its lapse. Two tests use real threads, one to show that the link is read without the
 * gate's lock and one to mix all the calls. The rest cover the JSON form, the ASCII folding and
 * the trimming of notes.
 */
#include "gate/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::gate {
namespace {

using namespace std::chrono_literals;

// A gate on a clock that moves only when the test moves it, and a link
// whose statistics the test sets.
struct Fixture {
  // Well past the zero time point, which means "none" in the link statistics, so that a time some
  // seconds back is never taken for a missing one.
  base::TimePoint now = base::TimePoint{} + 10h;
  int64_t wall = 1'700'000'000'000;
  LinkStats stats;
  std::vector<Decision> recorded;
  // The lambdas read the fields at each call, so an assignment to now, wall or stats takes effect
  // at the next call of the gate.
  Gate gate{[this] { return stats; }, [this] { return now; }, [this] { return wall; }};

  Fixture() {
    // Keeps the copies handed to the hook. Their number tells the full decisions apart from the
    // battery-only checks, which record nothing.
    gate.SetOnRecord([this](const Decision& d) { recorded.push_back(d); });
  }
  // Moves both clocks together but not the times in stats, so the link's last answer grows older
  // with each step. Tests that need a good link later call Healthy again.
  void Advance(base::Duration d) {
    now += d;
    wall += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  // A healthy link: 120 ms, answered a second ago, never dropped.
  void Healthy() { stats = {120ms, now - 1s, {}}; }
};

// The age is counted back from the moment of the Check, not from the reading before it.
struct Reading {
  base::Duration age;
  uint32_t millivolts;
};

TEST(Gate, FullDecisions) {
  struct Case {
    const char* name;
    base::Duration rtt;
    std::optional<base::Duration> pingAge;  // nullopt: no ping answered
    std::optional<base::Duration> dropAge;  // nullopt: no drop
    std::vector<Reading> readings;          // oldest first
    const char* note;
    const char* refusal;  // "" = let through
    // Values and flags stand in the order of the decision's checks: latency, stability, battery.
    std::array<const char*, 3> values;
    std::array<bool, 3> ok;
    const char* reason;
    bool canOverride;
  };
  const char* kSlow =
      "La conexión está lenta para programar. Prueba con cable de red en las dos computadoras.";
  const char* kUnstable = "La conexión no está estable. Espera un minuto sin cortes y vuelve a intentar.";
  const char* kHigh = "La batería está muy alta. Baja el cargador: más de 15.5 V daña los módulos.";
  const char* kUnread =
      "No se pudo leer la batería con el escáner del taller. Revísala con un voltímetro y escribe una nota "
      "para seguir.";
  const char* kLow =
      "La batería está baja para programar. Conecta un cargador en el carro, o escribe una nota para seguir "
      "bajo tu responsabilidad.";
  const char* kQuiet = "sin cortes en el último minuto";
  // The passing text shows the latest reading, not the lowest: the row with 10.9 V five seconds
  // ago and 15.5 V now expects 15.5.
  const char* kFine = "12.6 V (entre 10.9 y 15.5)";
  const char* k120 = "120 ms (máx. 400)";
  // clang-format off
  std::vector<Case> cases = {
      {"healthy", 120ms, 1s, {}, {{0s, 12600}}, "", "",
       {k120, kQuiet, kFine}, {true, true, true}, "", false},
      {"no ping answered yet, perfect battery", 0ms, {}, {}, {{0s, 12600}}, "",
       "Vantrel: conexion lenta (midiendo...). No se programa.",
       {"midiendo…", "el taller no contesta", kFine}, {false, false, true}, kSlow, false},
      {"400 ms is fast enough", 400ms, 1s, {}, {{0s, 12600}}, "", "",
       {"400 ms (máx. 400)", kQuiet, kFine}, {true, true, true}, "", false},
      {"401 ms is slow", 401ms, 1s, {}, {{0s, 12600}}, "", "Vantrel: conexion lenta (401 ms). No se programa.",
       {"401 ms (máx. 400)", kQuiet, kFine}, {false, true, true}, kSlow, false},
      {"a fraction of a millisecond rounds up", 250ms + 300us, 1s, {}, {{0s, 12600}}, "", "",
       {"251 ms (máx. 400)", kQuiet, kFine}, {true, true, true}, "", false},
      {"400.5 ms is over the limit", 400ms + 500us, 1s, {}, {{0s, 12600}}, "",
       "Vantrel: conexion lenta (401 ms). No se programa.",
       {"401 ms (máx. 400)", kQuiet, kFine}, {false, true, true}, kSlow, false},
      {"drop 59 s ago", 120ms, 1s, 59s, {{0s, 12600}}, "", "Vantrel: la conexion no esta estable. No se programa.",
       {k120, "se cortó hace 59 s", kFine}, {true, false, true}, kUnstable, false},
      {"drop 61 s ago, fresh ping", 120ms, 1s, 61s, {{0s, 12600}}, "", "",
       {k120, kQuiet, kFine}, {true, true, true}, "", false},
      {"last answer 11 s old", 120ms, 11s, {}, {{0s, 12600}}, "",
       "Vantrel: la conexion no esta estable. No se programa.",
       {k120, "el taller no contesta", kFine}, {true, false, true}, kUnstable, false},
      {"low 20 s ago, fine now", 120ms, 1s, {}, {{20s, 10800}, {0s, 12600}}, "",
       "Vantrel: bateria 10.8 V (min 10.9). Cargador o nota en Vantrel.",
       {k120, kQuiet, "10.8 V (mín. 10.9)"}, {true, true, false}, kLow, true},
      {"low with a note", 120ms, 1s, {}, {{20s, 10800}, {0s, 12600}}, "medí 12.6 V", "",
       {k120, kQuiet, "10.8 V (mín. 10.9)"}, {true, true, false}, "", false},
      {"a low reading out of the window", 120ms, 1s, {}, {{31s, 10000}, {6s, 12600}}, "", "",
       {k120, kQuiet, kFine}, {true, true, true}, "", false},
      {"exactly at both limits", 120ms, 1s, {}, {{5s, 10900}, {0s, 15500}}, "", "",
       {k120, kQuiet, "15.5 V (entre 10.9 y 15.5)"}, {true, true, true}, "", false},
      // A reading that failed a limit is never shown as if it met it.
      {"10.86 V is shown under the minimum", 120ms, 1s, {}, {{0s, 10860}}, "",
       "Vantrel: bateria 10.8 V (min 10.9). Cargador o nota en Vantrel.",
       {k120, kQuiet, "10.8 V (mín. 10.9)"}, {true, true, false}, kLow, true},
      {"15.54 V is shown over the maximum", 120ms, 1s, {}, {{0s, 15540}}, "",
       "Vantrel: bateria 15.6 V (max 15.5). Baje el cargador.",
       {k120, kQuiet, "15.6 V (máx. 15.5)"}, {true, true, false}, kHigh, false},
      {"too high", 120ms, 1s, {}, {{0s, 15600}}, "", "Vantrel: bateria 15.6 V (max 15.5). Baje el cargador.",
       {k120, kQuiet, "15.6 V (máx. 15.5)"}, {true, true, false}, kHigh, false},
      {"too high, a note does not help", 120ms, 1s, {}, {{0s, 15600}}, "medí 15.6 V",
       "Vantrel: bateria 15.6 V (max 15.5). Baje el cargador.",
       {k120, kQuiet, "15.6 V (máx. 15.5)"}, {true, true, false}, kHigh, false},
      {"newest reading 11 s old", 120ms, 1s, {}, {{11s, 12600}}, "",
       "Vantrel: no se pudo leer la bateria. Escriba una nota en Vantrel.",
       {k120, kQuiet, "no se pudo leer"}, {true, true, false}, kUnread, true},
      {"no reading, with a note", 120ms, 1s, {}, {}, "medí 12.6 V", "",
       {k120, kQuiet, "no se pudo leer"}, {true, true, false}, "", false},
      {"the first failing rule decides", 500ms, 30s, 5s, {{0s, 9000}}, "",
       "Vantrel: conexion lenta (500 ms). No se programa.",
       {"500 ms (máx. 400)", "se cortó hace 5 s", "9.0 V (mín. 10.9)"}, {false, false, false}, kSlow, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gate for each row, because a note stays for the gate's life and an allowed row would
    // leave a sequence running.
    Fixture f;
    base::TimePoint start = f.now;
    // The oldest reading is placed at the start and the Check at start + span, so the clock only
    // moves forward. With ages 31 s and 6 s the readings arrive at 0 s and 25 s and the Check
    // comes at 31 s. The first was 25 s old at the last pruning, so it is still stored, and the
    // window test must leave it out.
    base::Duration span = c.readings.empty() ? 0s : c.readings.front().age;
    for (const auto& r : c.readings) {
      f.now = start + (span - r.age);
      f.gate.SetVolts(r.millivolts);
    }
    f.now = start + span;
    f.stats.rtt = c.rtt;
    // Without an age the field keeps the zero time point, which the gate reads as "never".
    if (c.pingAge) f.stats.lastOK = f.now - *c.pingAge;
    if (c.dropAge) f.stats.lastDrop = f.now - *c.dropAge;
    if (*c.note) f.gate.SetNote(c.note);

    EXPECT_EQ(f.gate.Check("descargar un programa al módulo"), c.refusal);
    // Refused or allowed, a full decision is recorded exactly once.
    ASSERT_EQ(f.recorded.size(), 1u);
    auto view = f.gate.GetView();
    ASSERT_TRUE(view.last);
    const Decision& d = *view.last;
    EXPECT_EQ(d.atMs, f.wall);
    EXPECT_EQ(d.step, "descargar un programa al módulo");
    // An empty refusal and an allowed decision must go together.
    EXPECT_EQ(d.allowed, *c.refusal == '\0');
    ASSERT_EQ(d.checks.size(), 3u);
    const char* labels[] = {"Conexión rápida", "Conexión estable", "Batería"};
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(d.checks[i].label, labels[i]);
      EXPECT_EQ(d.checks[i].value, c.values[i]) << labels[i];
      // The flags describe the measurements, not the verdict: with a note the battery line stays
      // false although the write is let through.
      EXPECT_EQ(d.checks[i].ok, c.ok[i]) << labels[i];
    }
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.canOverride, c.canOverride);
    EXPECT_EQ(d.note, c.note);
    // No note was set after the Check, so the hook's copy and the stored decision must still be
    // the same.
    EXPECT_EQ(ToJSON(f.recorded[0]), ToJSON(d));
  }
}

TEST(Gate, SequenceChecksOnlyTheBatteryUntilTwoMinutesPass) {
  Fixture f;
  f.Healthy();
  f.gate.SetVolts(12600);
  ASSERT_EQ(f.gate.Check("descargar un programa al módulo"), "");
  ASSERT_EQ(f.recorded.size(), 1u);
  int64_t firstAt = f.gate.GetView().last->atMs;

  // 100 s later the link would fail a full decision; under way it is not looked at.
  f.Advance(100s);
  // With a round trip of zero a full decision would refuse for latency, so the empty answer below
  // shows that the link was ignored.
  f.stats = {};
  // The first reading is 100 s old by now. Without a fresh one the battery would be unreadable and
  // the write refused even within the sequence.
  f.gate.SetVolts(12500);
  EXPECT_EQ(f.gate.Check("transferir datos al módulo"), "");
  EXPECT_EQ(f.recorded.size(), 1u);
  // The same time stamp means that the last decision is still the one that opened the sequence.
  EXPECT_EQ(f.gate.GetView().last->atMs, firstAt);

  // Each checked write extends the sequence: 120 s after the previous one it is still under way.
  f.Advance(120s);
  f.gate.SetVolts(12500);
  // 220 s have passed since the sequence began, so the limit must run from the previous write and
  // not from the first; exactly 120 s is still inside.
  EXPECT_EQ(f.gate.Check("transferir datos al módulo"), "");
  EXPECT_EQ(f.recorded.size(), 1u);

  // 121 s later: a full decision again, refused for the link.
  f.Advance(121s);
  f.gate.SetVolts(12500);
  // The battery is fine and freshly read, so the refusal can only come from the link tests that
  // are back in force.
  EXPECT_EQ(f.gate.Check("descargar un programa al módulo"),
            "Vantrel: conexion lenta (midiendo...). No se programa.");
  EXPECT_EQ(f.recorded.size(), 2u);
  EXPECT_FALSE(f.gate.GetView().last->allowed);
}

TEST(Gate, SequenceBatteryRefusalsRaiseTheAlert) {
  struct Case {
    const char* name;
    // With no new reading the 12.6 V from the start is 20 s old at the next Check, past the 10 s
    // limit, and counts as unreadable.
    std::optional<uint32_t> millivolts;  // nullopt: the readings stopped
    const char* note;
    const char* refusal;
    const char* alert;
  };
  const char* kLowRefusal = "Vantrel: bateria baja durante la programacion. Conecte el cargador.";
  const char* kHighRefusal = "Vantrel: bateria 15.6 V (max 15.5) durante la programacion";
  // Also expected for 15.54 V: a value over the maximum is rounded up to 15.6, so it does not read
  // as 15.5.
  const char* kHighAlert = "La batería subió a 15.6 V durante la programación. Se detuvo: baja el cargador.";
  // clang-format off
  std::vector<Case> cases = {
      {"drops to 10.5 V", 10500, "", kLowRefusal,
       "La batería bajó a 10.5 V durante la programación. Se detuvo: conecta el cargador en el carro."},
      {"drops to 10.86 V", 10860, "", kLowRefusal,
       "La batería bajó a 10.8 V durante la programación. Se detuvo: conecta el cargador en el carro."},
      {"readings stop", std::nullopt, "", kLowRefusal,
       "La batería no se pudo leer durante la programación. Se detuvo: conecta el cargador en el carro."},
      {"rises to 15.6 V", 15600, "", kHighRefusal, kHighAlert},
      {"rises to 15.54 V", 15540, "", kHighRefusal, kHighAlert},
      {"rises to 15.6 V with a note", 15600, "medí 12.6 V", kHighRefusal, kHighAlert},
      {"drops to 10.5 V with a note", 10500, "medí 12.6 V", "", ""},
      {"readings stop, with a note", std::nullopt, "medí 12.6 V", "", ""},
      {"a dip earlier in the window is fine under way", 10800, "", "", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Healthy();
    f.gate.SetVolts(12600);
    ASSERT_EQ(f.gate.Check("descargar un programa al módulo"), "");
    // Set after the first Check, so that each sequence begins with an ordinary decision and the
    // note matters only under way.
    if (*c.note) f.gate.SetNote(c.note);
    // Long enough for the first reading to go stale, yet far below the 120 s that would end the
    // sequence.
    f.Advance(20s);
    if (c.millivolts) f.gate.SetVolts(*c.millivolts);
    // This row is picked by the start of its name, so renaming it changes the test. 10.8 V is
    // followed five seconds later by 12.6 V: the lowest value in the window is still under the
    // limit, but the latest passes.
    if (std::string_view(c.name).starts_with("a dip")) {
      f.Advance(5s);
      f.gate.SetVolts(12600);
    }
    EXPECT_EQ(f.gate.Check("transferir datos al módulo"), c.refusal);
    EXPECT_EQ(f.gate.GetView().alert, c.alert);
    // A refusal under way shows in the alert alone: nothing is recorded, and the last decision
    // stays the allowed one that began the sequence.
    EXPECT_EQ(f.recorded.size(), 1u);
    EXPECT_TRUE(f.gate.GetView().last->allowed);
  }
}

TEST(Gate, AlertStaysThroughRefusalsAndClearsOnTheNextAllowedDecision) {
  Fixture f;
  f.Healthy();
  f.gate.SetVolts(12600);
  ASSERT_EQ(f.gate.Check("descargar un programa al módulo"), "");
  f.Advance(5s);
  f.gate.SetVolts(10500);
  // Fails the test at once if no refusal came, since there would be no alert to follow.
  ASSERT_NE(f.gate.Check("transferir datos al módulo"), "");
  std::string alert = f.gate.GetView().alert;
  ASSERT_NE(alert, "");

  // The sequence lapses; a refused full decision leaves the alert.
  f.Advance(121s);
  f.Healthy();
  // A fresh low reading and the renewed link leave the battery as the one failing rule, which the
  // text of the refusal confirms.
  f.gate.SetVolts(10500);
  EXPECT_EQ(f.gate.Check("descargar un programa al módulo"),
            "Vantrel: bateria 10.5 V (min 10.9). Cargador o nota en Vantrel.");
  EXPECT_EQ(f.gate.GetView().alert, alert);

  // Charger on, 31 s later the dip is out of the window: allowed, alert gone.
  f.Advance(31s);
  f.Healthy();
  f.gate.SetVolts(12800);
  // The low readings are now at least 31 s old, outside the 30 s window. No note was set, so the
  // decision passes on the readings alone.
  EXPECT_EQ(f.gate.Check("descargar un programa al módulo"), "");
  EXPECT_EQ(f.gate.GetView().alert, "");
}

TEST(Gate, NoteGoesIntoTheLastDecision) {
  Fixture f;
  f.Healthy();
  // The gate never got a reading here, so the battery is unknown and the refusal is one that a
  // note can lift.
  EXPECT_EQ(f.gate.Check("borrar la memoria del módulo"),
            "Vantrel: no se pudo leer la bateria. Escriba una nota en Vantrel.");
  f.gate.SetNote("medí 12.6 V con el voltímetro");
  EXPECT_EQ(f.gate.GetView().last->note, "medí 12.6 V con el voltímetro");
  // The record hook got its own copy, taken before the note.
  EXPECT_EQ(f.recorded[0].note, "");
  // Neither the clock nor the readings changed, so the note alone turns the refusal into an
  // allowed write.
  EXPECT_EQ(f.gate.Check("borrar la memoria del módulo"), "");
}

TEST(Gate, VoltsIsTheLatestCurrentReading) {
  Fixture f;
  EXPECT_EQ(f.gate.Volts(), 0);
  f.gate.SetVolts(12345);
  // The full millivolts come through, 12345 as 12.345; rounding to one decimal belongs to the
  // texts.
  EXPECT_DOUBLE_EQ(f.gate.Volts(), 12.345);
  // Exactly 10 s is still current, and one millisecond more makes the reading count as missing,
  // which gives 0.
  f.Advance(10s);
  EXPECT_DOUBLE_EQ(f.gate.Volts(), 12.345);
  f.Advance(1ms);
  EXPECT_EQ(f.gate.Volts(), 0);
}

TEST(Gate, ReadsTheLinkWithoutHoldingItsLock) {
  // The link statistics take the connection's lock, whose holder may be
  // asking the gate for its view at that moment: the gate's lock must be
  // free while they are read.
  std::unique_ptr<Gate> g;
  g = std::make_unique<Gate>([&] {
    // Asked from a second thread, because a std::mutex must not be locked again by the thread that
    // holds it. GetView needs the gate's lock, so it can finish only if Check has not taken it
    // yet.
    auto other = std::async(std::launch::async, [&] { return g->GetView().alert; });
    EXPECT_EQ(other.wait_for(30s), std::future_status::ready)
        << "the gate held its lock while reading the link";
    // What the link reports does not matter here, and the refusal that follows from it is ignored.
    return LinkStats{};
  });
  g->Check("descargar un programa al módulo");
}

TEST(Gate, ConcurrentUse) {
  Fixture f;
  // Set before the threads start and left alone afterwards, like the clocks, because the gate
  // reads them without any lock of the fixture.
  f.stats = {100ms, f.now, {}};
  std::atomic<int> hooks{0};
  // Takes the place of the fixture's recorder; this test needs only the number of calls.
  f.gate.SetOnRecord([&](const Decision&) { hooks++; });
  std::vector<std::jthread> ts;
  ts.emplace_back([&] {
    // 12000 to 12499 mV lies within both limits, so no reading in this test can cause a refusal; a
    // Check can still run before the first reading arrives.
    for (int i = 0; i < 500; i++) f.gate.SetVolts(12000 + i);
  });
  ts.emplace_back([&] {
    for (int i = 0; i < 500; i++) f.gate.Check("descargar un programa al módulo");
  });
  ts.emplace_back([&] {
    for (int i = 0; i < 500; i++) {
      auto v = f.gate.GetView();
      // The view has no decision until the first Check is done, which depends on how the threads
      // run.
      if (v.last) {
        EXPECT_EQ(v.last->checks.size(), 3u);
      }
      f.gate.Volts();
    }
  });
  ts.emplace_back([&] {
    for (int i = 0; i < 50; i++) f.gate.SetNote("nota " + std::to_string(i));
  });
  // Destroying a jthread joins it, so all calls have ended before the count is read and before the
  // gate goes away.
  ts.clear();
  // The first Check is a full decision whatever the order of the threads. Once one is allowed the
  // standing clock keeps the sequence open and no more are recorded, so a higher number cannot be
  // promised.
  EXPECT_GE(hooks.load(), 1);
}

TEST(Decision, JSONOrderAndOmissions) {
  Decision d{1700000000123,
             "descargar un programa al módulo",
             true,
             {{"Conexión rápida", true, "120 ms (máx. 400)"},
              {"Conexión estable", true, "sin cortes en el último minuto"},
              {"Batería", true, "12.6 V (entre 10.9 y 15.5)"}},
             "",
             false,
             ""};
  // The text is compared whole: accented letters stay UTF-8 and are not escaped, and the empty
  // reason, the false canOverride and the empty note leave no key behind.
  EXPECT_EQ(ToJSON(d).dump(),
            R"j({"at":1700000000123,"step":"descargar un programa al módulo","allowed":true,"checks":[)j"
            R"j({"label":"Conexión rápida","ok":true,"value":"120 ms (máx. 400)"},)j"
            R"j({"label":"Conexión estable","ok":true,"value":"sin cortes en el último minuto"},)j"
            R"j({"label":"Batería","ok":true,"value":"12.6 V (entre 10.9 y 15.5)"}]})j");
  d.allowed = false;
  d.reason = "r";
  d.canOverride = true;
  d.note = "n";
  auto j = ToJSON(d);
  std::vector<std::string> keys;
  // An ordered_json walks its keys in the order they were added, so this pins the order and not
  // just the set of keys.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"at", "step", "allowed", "checks", "reason", "canOverride", "note"}));
  EXPECT_EQ(j["canOverride"], true);
}

TEST(AsciiOnly, FoldsAndDrops) {
  struct Case {
    std::string_view in, want;
  };
  // Covers the three outcomes: a fold, as for "é"; a character without a fold, such as "¿" or "ü",
  // which vanishes; and bytes that form no character, such as a lone C3, which vanish too. Tabs
  // and line breaks leave no space behind, so "tab" and "here" run together.
  Case cases[] = {
      {"Conéctate a un taller", "Conectate a un taller"},
      {"midiendo…", "midiendo..."},
      {"¿Qué pasó?", "Que paso?"},
      {"«medí 12.6 V»", "medi 12.6 V"},
      {"ÁÉÍÓÚÑ áéíóúñ", "AEIOUN aeioun"},
      {"a·b", "a-b"},
      {"pingüino", "pingino"},
      {"tab\there\nnew~\x7f", "tabherenew~"},
      {"cut \xc3", "cut "},
      {"\xff\xfe stray \x80", " stray "},
  };
  for (const auto& c : cases) EXPECT_EQ(AsciiOnly(c.in), c.want) << c.in;
}

TEST(CleanNote, TrimsChecksAndCuts) {
  const std::string kShort = "Escribe por qué sigues (por ejemplo: «medí 12.6 V con el voltímetro»).";
  std::string e200, a200;
  // e200 holds 200 characters but 400 bytes, which tells a limit in characters from one in bytes.
  for (int i = 0; i < 200; i++) e200 += "é", a200 += "a";
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> want;  // nullopt: refused
  };
  // The limits are tested from both sides. "éééé" has eight bytes but four characters and is
  // refused. Adding the first 200 bytes of e200 to itself gives 200 + 100 = 300 characters, of
  // which the first 200 must come back whole.
  std::vector<Case> cases = {
      {"four characters", "abcd", std::nullopt},
      {"four after trimming", "  abcd \n\t", std::nullopt},
      {"only spaces", "        ", std::nullopt},
      {"four two-byte characters", "éééé", std::nullopt},
      {"five two-byte characters", "ééééé", "ééééé"},
      {"trimmed", "  medí 12.6 V \r\n", "medí 12.6 V"},
      {"300 ASCII characters", std::string(300, 'a'), a200},
      {"300 two-byte characters", e200 + e200.substr(0, 200), e200},
      {"exactly 200", a200, a200},
  };
  for (const auto& c : cases) {
    auto got = CleanNote(c.in);
    if (!c.want) {
      ASSERT_FALSE(got) << c.name;
      // Each refused note gives the same text, whether it was too short from the start or only
      // after trimming.
      EXPECT_EQ(got.error().Text(), kShort) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace vantrel::gate
