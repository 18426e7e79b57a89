#include "diag/scan.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <thread>

#include "base/codec.h"
#include "base/pipe.h"
#include "passthru/passthru.h"
#include "vci/simcar.h"

namespace vantrel::diag {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes Hex(std::string s) {
  std::erase(s, ' ');
  return base::HexDecode(s).value();
}

// Request identifier, answer identifier and name, in rising order of the request. The answer is
// the request plus 8 (7E0 answers on 7E8), except that 241 answers on 641.
const std::vector<Module> kPracticeModules = {
    {"241", "641", "module 241"},
    {"716", "71E", "RCM (restraint)"},
    {"720", "728", "IPC (cluster)"},
    {"726", "72E", "BCM (body)"},
    {"730", "738", "HVAC"},
    {"737", "73F", "module 737"},
    {"760", "768", "ABS"},
    {"7E0", "7E8", "PCM (powertrain)"},
    {"7E1", "7E9", "TCM (transmission)"},
};

// The stored codes come first, with status 0 and no failure type after a dash; the UDS codes
// follow in module order. P0301 and P0171 are reported both ways and stay separate entries.
const std::vector<DTC> kPracticeCodes = {
    {"7E0", "P0301", 0, "stored"},    {"7E0", "P0171", 0, "stored"},    {"241", "B0081-00", 0x2F, "uds"},
    {"241", "B0092-00", 0x28, "uds"}, {"726", "B1318-00", 0x28, "uds"}, {"726", "U0155-00", 0x08, "uds"},
    {"730", "B1342-11", 0x2F, "uds"}, {"760", "C0035-00", 0x2F, "uds"}, {"7E0", "P0301-00", 0x2F, "uds"},
    {"7E0", "P0171-00", 0x28, "uds"}, {"7E0", "P0420-00", 0x24, "uds"},
};

TEST(Scan, PracticeCar) {
  auto car = vci::PracticeCar();
  auto start = std::chrono::steady_clock::now();
  auto r = Scan(*car);
  ASSERT_TRUE(r) << r.error().Text();
  // The car's clock ran through every timeout; no real waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_GT(car->Now() - vci::PracticeCar()->Now(), 5s);
  EXPECT_EQ(r->VIN, "1FTFW1E51NFA00001");
  EXPECT_EQ(r->Modules, kPracticeModules);
  EXPECT_EQ(r->DTCs, kPracticeCodes);
  EXPECT_DOUBLE_EQ(r->Volts, 12.4);
  // Flow control for the segmented probe answer went to the probed module.
  auto fc = std::count_if(car->Sent.begin(), car->Sent.end(),
                          [](const vci::Frame& f) { return f.ID == 0x241 && f.Data[0] == 0x30; });
  // 0x30 in the first byte is an ISO-TP flow control frame; a module that sent a first frame waits
  // for it before sending the rest.
  EXPECT_GE(fc, 1);
  // Only 11-bit identifiers were needed, and the bus stays connected.
  for (const auto& f : car->Sent) EXPECT_FALSE(f.Ext);
  ASSERT_TRUE(car->Send(vci::Frame{0x7E0, false, Hex("02 3E 00 00 00 00 00 00")}));
  EXPECT_TRUE(car->Recv(0ms).value());
}

TEST(Scan, ExtendedIdentifiers) {
  auto car = vci::PracticeCar();
  car->Ext = true;
  auto r = Scan(*car);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->VIN, "1FTFW1E51NFA00001");
  ASSERT_EQ(r->Modules.size(), 9u);
  // The last two bytes are target and source: request 18DA16F1 goes to 16 from the tester F1, and
  // answer 18DAF116 swaps them. The order follows these identifiers, so 16 is first and E0 and E1
  // are last.
  EXPECT_EQ(r->Modules[0], (Module{"18DA16F1", "18DAF116", "module 18DA16F1"}));
  EXPECT_EQ(r->Modules[7], (Module{"18DAE0F1", "18DAF1E0", "module 18DAE0F1"}));
  EXPECT_EQ(r->Modules[8].Addr, "18DAE1F1");
  EXPECT_EQ(r->DTCs.front(), (DTC{"18DAE0F1", "P0301", 0, "stored"}));
  EXPECT_EQ(r->DTCs.size(), kPracticeCodes.size());
}

TEST(Scan, NoResponseOnEitherSetting) {
  auto car = vci::PracticeCar();
  car->Baud = 250000;
  auto r = Scan(*car);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "no response from the vehicle (check the VCI connection and that the ignition is on)");
  bool sawStd = false, sawExt = false;
  for (const auto& f : car->Sent) (f.Ext ? sawExt : sawStd) = true;
  EXPECT_TRUE(sawStd && sawExt);
}

TEST(Scan, ThroughTheBusFrameProtocol) {
  auto [near, far] = base::Pipe();
  auto car = vci::PracticeCar();
  // The thread has its own copy of the far end but uses the car by reference. Being declared after
  // the car, it is joined before the car is destroyed.
  std::jthread server([&, far = far] { EXPECT_TRUE(passthru::Serve(*far, *car)); });

  // The client on the car's own clock, so that the test need not wait out
  // the timeouts; the server is idle whenever the client asks for the time.
  struct ClientBus : vci::Bus {
    passthru::Client c;
    vci::SimCar& car;
    ClientBus(base::StreamPtr s, vci::SimCar& car) : c(std::move(s)), car(car) {}
    void Close() override {}
    base::Status Connect(bool ext, int baud) override { return c.Connect(ext, baud); }
    base::Status Disconnect() override { return c.Disconnect(); }
    base::Status Flush() override { return c.Flush(); }
    vci::Time Now() override { return car.Now(); }
    base::Result<std::optional<vci::Frame>> Recv(vci::Duration t) override { return c.Recv(t); }
    base::Status Send(const vci::Frame& f) override { return c.Send(f); }
    base::Result<double> Volts() override { return c.Volts(); }
  } bus(near, *car);

  auto r = Scan(bus);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->VIN, "1FTFW1E51NFA00001");
  EXPECT_EQ(r->Modules, kPracticeModules);
  EXPECT_EQ(r->DTCs, kPracticeCodes);
  EXPECT_DOUBLE_EQ(r->Volts, 12.4);
  // Closing the near end lets Serve return, which the join of the server thread waits for.
  ASSERT_TRUE(near->Close());
}

// The scan gives the bus up between two requests once it is asked to:
// nothing more reaches the bus, the exchange in flight counts for nothing,
// and what was read before is kept.
TEST(Scan, GivesWay) {
  // Frames sent so far whose payload after the length byte starts with
  // `req`, to `id` (0: any).
  auto sent = [](const vci::SimCar& car, Bytes req, std::uint32_t id = 0) {
    return std::count_if(car.Sent.begin(), car.Sent.end(), [&](const vci::Frame& f) {
      return (id == 0 || f.ID == id) && f.Data.size() > req.size() &&
             std::equal(req.begin(), req.end(), f.Data.begin() + 1);
    });
  };
  const std::vector<Module> byOBD = {kPracticeModules[7], kPracticeModules[8]};
  struct Case {
    const char* name;
    std::function<bool(const vci::SimCar&)> when;
    std::string vin;
    std::vector<Module> modules;
    std::vector<DTC> codes;
  } cases[] = {
      {"before the first request", [](const vci::SimCar&) { return true; }, "", {}, {}},
      {"while the VIN is asked",
       [&](const vci::SimCar& c) {
         return sent(c, {0x09, 0x02}) > 0;
       },
       "",
       {},
       {}},
      // The modules that answered OBD are known; the probes are not.
      {"at the first probe",
       [&](const vci::SimCar& c) {
         return sent(c, {0x19, 0x02, 0xFF}, 0x7E2) > 0;
       },
       "1FTFW1E51NFA00001",
       byOBD,
       {}},
      {"while the stored codes are asked",
       [&](const vci::SimCar& c) { return sent(c, {0x03}) > 0; },
       "1FTFW1E51NFA00001",
       kPracticeModules,
       {}},
      // 730 answers its codes after a response pending: cut in that wait,
      // with the codes of the modules before it.
      {"while 730 is busy",
       [&](const vci::SimCar& c) {
         return sent(c, {0x19, 0x02, 0xFF}, 0x730) > 1;
       },
       "1FTFW1E51NFA00001", kPracticeModules,
       std::vector<DTC>(kPracticeCodes.begin(), kPracticeCodes.begin() + 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto car = vci::PracticeCar();
    std::optional<size_t> sentThen;
    auto r = Scan(*car, [&] {
      if (!sentThen && c.when(*car)) sentThen = car->Sent.size();
      return sentThen.has_value();
    });
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->Interrupted);
    EXPECT_EQ(r->Error, "");
    EXPECT_EQ(r->VIN, c.vin);
    EXPECT_EQ(r->Modules, c.modules);
    EXPECT_EQ(r->DTCs, c.codes);
    EXPECT_EQ(r->Volts, 0);  // not asked once the bus was given up
    ASSERT_TRUE(sentThen);
    EXPECT_EQ(car->Sent.size(), *sentThen);
  }
  // A scan that never has to give way is a whole one.
  auto car = vci::PracticeCar();
  auto r = Scan(*car, [] { return false; });
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Interrupted);
  EXPECT_EQ(r->DTCs, kPracticeCodes);
  EXPECT_DOUBLE_EQ(r->Volts, 12.4);
}

// A bus on a virtual clock that answers each sent frame from a script:
// answers become receivable at their offset after the send.
class ScriptBus : public vci::Bus {
 public:
  struct Timed {
    vci::Duration after;
    vci::Frame frame;
  };
  std::function<std::vector<Timed>(const vci::Frame&)> script = [](const vci::Frame&) {
    return std::vector<Timed>{};
  };
  std::function<base::Status(bool)> connect = [](bool) { return base::Status{}; };
  std::optional<base::Error> recvError;
  std::vector<vci::Frame> sent;
  int connects = 0, disconnects = 0;

  void Close() override {}
  base::Status Connect(bool ext, int) override {
    ++connects;
    return connect(ext);
  }
  base::Status Disconnect() override {
    ++disconnects;
    return {};
  }
  // Drops answers that are not due yet as well, so a late answer to an earlier request does not
  // survive a flush.
  base::Status Flush() override {
    pending_.clear();
    return {};
  }
  vci::Time Now() override { return now_; }
  // Returns the earliest answer due within t and moves the clock to its due time, else moves the
  // clock by all of t and returns nothing. With an answer due at 100 ms, Recv(150ms) at time 0
  // returns it at 100 ms, while Recv(50ms) comes back empty at 50 ms.
  base::Result<std::optional<vci::Frame>> Recv(vci::Duration t) override {
    if (recvError) return base::Fail(*recvError);
    if (!pending_.empty() && pending_.front().at <= now_ + t) {
      now_ = std::max(now_, pending_.front().at);
      auto f = pending_.front().frame;
      pending_.pop_front();
      return f;
    }
    now_ += t;
    return std::optional<vci::Frame>{};
  }
  base::Status Send(const vci::Frame& f) override {
    sent.push_back(f);
    for (auto& t : script(f)) pending_.push_back({now_ + t.after, t.frame});
    // Answers to earlier sends may still be queued, so the whole queue is sorted again; a stable
    // sort keeps answers due together in the order they were added.
    std::stable_sort(pending_.begin(), pending_.end(), [](auto& a, auto& b) { return a.at < b.at; });
    return {};
  }
  base::Result<double> Volts() override { return base::Fail(base::Error("no voltage")); }

 private:
  struct At {
    vci::Time at;
    vci::Frame frame;
  };
  vci::Time now_{};
  std::deque<At> pending_;
};

TEST(Exchange, ResponsePendingKeepsItOpen) {
  struct Case {
    vci::Duration answerAfter;
    bool recorded;
  };
  // 7F 19 78 at 100 ms is the UDS "response pending" answer. It stretches the window far enough
  // for an answer at 1100 ms but not for one at 1250 ms.
  for (auto c : {Case{1100ms, true}, Case{1250ms, false}}) {
    ScriptBus bus;
    bus.script = [&](const vci::Frame&) {
      return std::vector<ScriptBus::Timed>{
          {100ms, {0x738, false, Hex("03 7F 19 78 00 00 00 00")}},
          {c.answerAfter, {0x738, false, Hex("03 59 02 FF 00 00 00 00")}},
      };
    };
    // The plain window of 150 ms would close long before either real answer.
    auto r = Exchange(bus, false, 0x730, Hex("19 02 FF"), 150ms, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count(0x738), c.recorded ? 1u : 0u) << c.answerAfter.count();
    // The pending answer itself is never an answer.
    if (c.recorded) {
      EXPECT_EQ(r->at(0x738), Hex("59 02 FF"));
    }
    EXPECT_GE(bus.Now() - vci::Time{}, 1200ms);
  }
}

TEST(Exchange, Frames) {
  ScriptBus bus;
  bus.script = [](const vci::Frame& f) -> std::vector<ScriptBus::Timed> {
    // 7E8 starts a segmented answer: 10 0A announces 10 bytes and carries the first six. The other
    // frames test one framing rule each, and the final map shows which were accepted.
    if (f.ID == 0x7DF) {
      return {
          {1ms, {0x7E8, false, Hex("10 0A 49 02 01 41 42 43")}},
          {2ms, {0x7E9, false, Hex("")}},                         // no data
          {3ms, {0x7EA, false, Hex("05 41 00")}},                 // length beyond the data
          {4ms, {0x7EB, false, Hex("21 01 02 03 04 05 06 07")}},  // no first frame before it
          {5ms, {0x7EC, false, Hex("02 41 00 00 00 00 00 00")}},
          {6ms, {0x7EC, false, Hex("03 41 00 01 00 00 00 00")}},  // a later answer replaces
          {7ms, {0x7ED, false, Hex("40 00")}},                    // unknown frame type
      };
    }
    // The rest comes only after flow control. 44 45 46 47 completes 6 + 4 = 10 bytes, so the three
    // trailing zeros are padding and must be cut.
    if (f.ID == 0x7E0 && f.Data[0] == 0x30) return {{1ms, {0x7E8, false, Hex("21 44 45 46 47 00 00 00")}}};
    return {};
  };
  auto r = Exchange(bus, false, 0x7DF, Hex("09 02"), 100ms, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Answers{{0x7E8, Hex("49 02 01 41 42 43 44 45 46 47")}, {0x7EC, Hex("41 00 01")}}));
  // The request was padded to 8 bytes; the flow control went to 7E0.
  ASSERT_EQ(bus.sent.size(), 2u);
  EXPECT_EQ(bus.sent[0], (vci::Frame{0x7DF, false, Hex("02 09 02 00 00 00 00 00")}));
  EXPECT_EQ(bus.sent[1], (vci::Frame{0x7E0, false, Hex("30 00 00 00 00 00 00 00")}));
}

TEST(Scan, Failures) {
  {  // A lost VCI on connect ends the scan at once.
    ScriptBus bus;
    // Errorf wraps ErrVCIGone, so the text gains a prefix while base::Is still finds the cause.
    bus.connect = [](bool) { return base::Status(base::Fail(base::Errorf("open: {}", vci::ErrVCIGone))); };
    auto r = Scan(bus);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), vci::ErrVCIGone));
    EXPECT_EQ(r.error().Text(), "open: the VCI stopped answering");
    EXPECT_EQ(bus.connects, 1);
    EXPECT_TRUE(bus.sent.empty());
  }
  {  // Any other connect failure moves on to the next setting.
    ScriptBus bus;
    bus.connect = [](bool ext) {
      return ext ? base::Status{} : base::Status(base::Fail(base::Error("busy")));
    };
    bus.script = [](const vci::Frame& f) -> std::vector<ScriptBus::Timed> {
      // 18DB33F1 is the 29-bit functional OBD address, and Data[1] is the service after the length
      // byte. Only service 01 is answered, which is enough to find module 10 but leaves the VIN
      // empty.
      if (f.ID == 0x18DB33F1 && f.Data[1] == 0x01) return {{1ms, {0x18DAF110, true, Hex("02 41 00")}}};
      return {};
    };
    auto r = Scan(bus);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Modules, (std::vector<Module>{{"18DA10F1", "18DAF110", "module 18DA10F1"}}));
    EXPECT_EQ(r->VIN, "");
    EXPECT_EQ(r->Volts, 0);  // a failed voltage reading gives 0
  }
  {  // A failing exchange while reading the VIN fails the scan and disconnects.
    ScriptBus bus;
    // Connect still succeeds, so the error strikes with the bus connected and exactly one
    // Disconnect must follow.
    bus.recvError = base::Error("read broke");
    auto r = Scan(bus);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "read broke");
    EXPECT_EQ(bus.disconnects, 1);
  }
}

TEST(Decode, OBDCodes) {
  struct Case {
    const char* answer;
    std::vector<std::string> codes;
  };
  // In "43 02 03 01 01 71" the 02 matches the two pairs after it and is a count; in "43 03 01 C1"
  // no three pairs follow the 03, so it is the first half of P0301. An answer starting with 47
  // belongs to another service and gives no codes.
  const Case cases[] = {
      {"43 02 03 01 01 71", {"P0301", "P0171"}},     // with a count
      {"43 03 01 01 71 00 00", {"P0301", "P0171"}},  // without a count; 00 00 skipped
      {"43 00", {}},
      {"43 03 01 C1", {"P0301"}},  // odd last byte ignored
      {"43 C1 55", {"U0155"}},
      {"47 01 04 20", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& d : DecodeOBDDTCs("7E0", Hex(c.answer), "stored")) {
      EXPECT_EQ(d.Module, "7E0");
      EXPECT_EQ(d.Kind, "stored");
      EXPECT_EQ(d.Status, 0);
      got.push_back(d.Code);
    }
    EXPECT_EQ(got, c.codes) << c.answer;
  }
}

TEST(Decode, UDSCodes) {
  // After 59 02 and the mask FF, each record has four bytes: 93 42 gives B1342, 11 the failure
  // type, 2F the status. The trailing 01 02 is no whole record and is dropped.
  EXPECT_EQ(DecodeUDSDTCs("730", Hex("59 02 FF 93 42 11 2F 01 02")),
            (std::vector<DTC>{{"730", "B1342-11", 0x2F, "uds"}}));
  EXPECT_EQ(DecodeUDSDTCs("730", Hex("59 02 FF")), std::vector<DTC>{});
  EXPECT_EQ(DecodeUDSDTCs("730", Hex("7F 19 11")), std::vector<DTC>{});
  EXPECT_EQ(DecodeUDSDTCs("730", Hex("59 02")), std::vector<DTC>{});
}

TEST(Decode, Pieces) {
  EXPECT_EQ(DecodeDTC2(0x03, 0x01), "P0301");
  EXPECT_EQ(DecodeDTC2(0xC1, 0x55), "U0155");
  // The top two bits choose P, C, B or U and the next two the first digit: 0x93 is 10 01 0011, so
  // B, 1 and 3, followed by 42.
  EXPECT_EQ(DecodeDTC2(0x93, 0x42), "B1342");
  EXPECT_EQ(RequestAddrFor(0x18DAF1E0, true), 0x18DAE0F1u);
  // The result is cut to 29 bits, so the leading FF becomes 1F.
  EXPECT_EQ(RequestAddrFor(0xFFDAF1E0, true), 0x1FDAE0F1u);
  EXPECT_EQ(RequestAddrFor(0x7E8, false), 0x7E0u);
  EXPECT_EQ(NameFor(0x18DAE0F1), "module 18DAE0F1");
  // Spaces and control bytes are dropped in the middle too: the 00 between 46 and 54 does not end
  // the text.
  EXPECT_EQ(CleanVIN(Hex("20 31 46 00 54 0A 20")), "1FT");
  EXPECT_EQ(CleanVIN(Hex("00 01")), "");
}

TEST(ScanResult, JSON) {
  ScanResult r;
  r.VIN = "1FTFW1E51NFA00001";
  r.Volts = 12.4;
  r.Modules = {{"7E0", "7E8", "PCM (powertrain)"}};
  r.DTCs = {{"7E0", "P0301", 0, "stored"}, {"7E0", "P0301-00", 0x2F, "uds"}};
  EXPECT_EQ(ToJSON(r),
            R"x({"vin":"1FTFW1E51NFA00001","volts":12.4,"modules":[{"addr":"7E0","answer":"7E8",)x"
            R"x("name":"PCM (powertrain)"}],"dtcs":[{"module":"7E0","code":"P0301","kind":"stored"},)x"
            R"x({"module":"7E0","code":"P0301-00","status":47,"kind":"uds"}]})x");
  auto back = ParseScanResult(ToJSON(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Modules, r.Modules);
  EXPECT_EQ(back->DTCs, r.DTCs);
  EXPECT_EQ(back->VIN, r.VIN);

  // A scan cut short says so; a reader of the older form reads the rest.
  r.Interrupted = true;
  const std::string cut = ToJSON(r);
  EXPECT_TRUE(cut.ends_with(R"x("kind":"uds"}],"interrupted":true})x")) << cut;
  auto cutBack = ParseScanResult(cut);
  ASSERT_TRUE(cutBack);
  EXPECT_TRUE(cutBack->Interrupted);
  EXPECT_EQ(cutBack->DTCs, r.DTCs);
  EXPECT_FALSE(back->Interrupted);

  ScanResult failed;
  failed.Error = "no response";
  EXPECT_EQ(ToJSON(failed), R"({"vin":"","volts":0.0,"modules":[],"dtcs":[],"error":"no response"})");

  auto nulls = ParseScanResult(R"({"vin":"X","volts":1.5,"modules":null,"dtcs":null})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->Modules.empty());
  EXPECT_EQ(nulls->Volts, 1.5);
  EXPECT_FALSE(ParseScanResult("{"));
  EXPECT_FALSE(ParseScanResult("[]"));
}

}  // namespace
}  // namespace vantrel::diag
