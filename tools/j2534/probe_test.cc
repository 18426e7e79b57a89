/*
 * Runs Probe on whole libraries, named by macros such as PRACTICE_LIB, and checks the report, the
 * sequence of calls, the JSON and the exit status. One library answers at once, one only after
 * empty reads and a "response pending", and the rest fail to load, to bind or to open. Fns turns
 * the recorded calls into strings, so a whole session compares as one list.
 */
#include "probe.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantrel::j2534tool {
namespace {

// Gives a call as its name and, if there is one, its detail: "PassThruIoctl READ_VBATT". Statuses
// and message counts are left out and need checks of their own.
std::vector<std::string> Fns(const Report& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Calls) out.push_back(c.Fn + (c.Detail.empty() ? "" : " " + c.Detail));
  return out;
}

TEST(Probe, PracticeLibrary) {
  Report r = Probe(PRACTICE_LIB);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(ExitCode(r), 0);
  EXPECT_EQ(r.VIN, "1FTFW1E51NFA00001");
  ASSERT_EQ(r.DTCs.size(), 2u);
  EXPECT_EQ(r.DTCs[0], (diag::DTC{"7E0", "P0301", 0, "stored"}));
  EXPECT_EQ(r.DTCs[1], (diag::DTC{"7E0", "P0171", 0, "stored"}));
  ASSERT_TRUE(r.Volts);
  EXPECT_DOUBLE_EQ(*r.Volts, 12.4);
  ASSERT_TRUE(r.Versions);
  EXPECT_EQ(r.Versions->Firmware, "Carro de practica 1.0");
  EXPECT_EQ(r.Versions->API, "04.04");
  EXPECT_TRUE(r.Missing.empty());
  // The practice car answers at once: one read per request.
  EXPECT_EQ(Fns(r),
            (std::vector<std::string>{"PassThruOpen", "PassThruReadVersion", "PassThruIoctl READ_VBATT",
                                      "PassThruConnect ISO15765 500000",
                                      "PassThruStartMsgFilter FLOW_CONTROL_FILTER 7E0/7E8",
                                      "PassThruWriteMsgs 09 02", "PassThruReadMsgs", "PassThruWriteMsgs 03",
                                      "PassThruReadMsgs", "PassThruDisconnect", "PassThruClose"}));
  for (const auto& c : r.Calls) {
    EXPECT_EQ(c.Status, 0) << c.Fn;
    EXPECT_EQ(c.StatusName, "STATUS_NOERROR");
  }

  auto j = nlohmann::json::parse(ToJSON(r));
  EXPECT_EQ(j["vin"], "1FTFW1E51NFA00001");
  EXPECT_EQ(j["volts"], 12.4);
  EXPECT_EQ(j["versions"]["dll"], "Vantrel practica");
  EXPECT_EQ(j["dtcs"][1], (nlohmann::json{{"module", "7E0"}, {"code", "P0171"}, {"kind", "stored"}}));
  // Call 6 is the read that brought the VIN. The whole object is compared, so this also shows that
  // an empty detail writes no "detail" key.
  EXPECT_EQ(j["calls"][6], (nlohmann::json{{"fn", "PassThruReadMsgs"},
                                           {"msgs", 1},
                                           {"status", 0},
                                           {"statusName", "STATUS_NOERROR"},
                                           {"lastError", ""}}));
  EXPECT_FALSE(j.contains("error"));

  // A second probe in the same process finds the library ready again.
  EXPECT_EQ(Probe(PRACTICE_LIB).VIN, "1FTFW1E51NFA00001");
}

// Reads that find nothing (9 or 16) are read again, the echo of the request
// is passed over, and a "response pending" keeps the wait going.
TEST(Probe, WaitsThroughEmptyReadsAndResponsePending) {
  Report r = Probe(SLOW_LIB);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(ExitCode(r), 0);
  EXPECT_EQ(r.VIN, "1FAKE000000000042");
  // The answer 43 01 03 01 holds one code, whose bytes 03 01 read as P0301.
  EXPECT_EQ(r.DTCs, (std::vector<diag::DTC>{{"7E0", "P0301", 0, "stored"}}));
  // Each read as status, message count and error text. A successful read has no text, hence the
  // trailing space in "0 1 ".
  std::vector<std::string> reads;
  for (const auto& c : r.Calls) {
    if (c.Fn == "PassThruReadMsgs") reads.push_back(fmt::format("{} {} {}", c.Status, c.Msgs, c.LastError));
  }
  // The VIN takes four reads: timeout, empty buffer, echo, answer. The codes take a fifth, because
  // the fourth brings only 7F 03 78; a wait that ended there would lose them.
  EXPECT_EQ(reads,
            (std::vector<std::string>{
                "9 0 un texto de antes", "16 0 un texto de antes", "0 1 ", "0 1 ",          // the VIN
                "9 0 un texto de antes", "16 0 un texto de antes", "0 1 ", "0 1 ", "0 1 ",  // the codes
            }));
  // A battery the library cannot read is no failure of the probe.
  EXPECT_FALSE(r.Volts);
}

TEST(Probe, LibrariesThatCannotBeUsed) {
  struct Case {
    std::string lib;
    int exit;
    std::string error;
    std::vector<std::string> fns;
  } cases[] = {
      {"/nonexistent/libnothing.so", 3, "/nonexistent/libnothing.so didn't load: ", {}},
      {NOEXPORTS_LIB,
       3,
       std::string(NOEXPORTS_LIB) + " has no PassThruConnect: it isn't a J2534 04.04 library",
       {}},
      // The refusal's status and the library's own text; nothing else is called.
      {REFUSING_LIB,
       1,
       "PassThruOpen refused: 8 ERR_DEVICE_NOT_CONNECTED: Abre Vantrel y conectate a un taller primero",
       {"PassThruOpen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lib);
    Report r = Probe(c.lib);
    EXPECT_EQ(ExitCode(r), c.exit);
    // Only the beginning is compared, as the reason after "didn't load: " is the system's own
    // wording.
    EXPECT_EQ(r.Error.substr(0, c.error.size()), c.error) << r.Error;
    // An empty list shows that no J2534 call was recorded for a library that could not be bound.
    EXPECT_EQ(Fns(r), c.fns);
    auto j = nlohmann::json::parse(ToJSON(r));
    EXPECT_TRUE(j["vin"].is_null());
    EXPECT_EQ(j["error"], r.Error);
  }

  Report r = Probe(REFUSING_LIB);
  ASSERT_EQ(r.Calls.size(), 1u);
  EXPECT_EQ(r.Calls[0].LastError, "Abre Vantrel y conectate a un taller primero");
  // Missing is filled before the session starts, so it is there even though PassThruOpen refused.
  EXPECT_EQ(r.Missing, (std::vector<std::string>{"PassThruStartPeriodicMsg", "PassThruStopPeriodicMsg",
                                                 "PassThruStopMsgFilter", "PassThruSetProgrammingVoltage",
                                                 "PassThruReadVersion"}));
}

}  // namespace
}  // namespace vantrel::j2534tool
