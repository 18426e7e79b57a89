/*
 * Drives the practice car the way a diagnostic tester would and compares the frames it sends back
 * byte for byte. The checks on answers hand frames to Send, then read the queue until it is empty,
 * as text lines of identifier and data. A table covers requests that need one exchange; separate
 * tests follow longer sequences, where flow control, the programming session or the simulated
 * clock carries state from one step to the next. Code packing and segmentation are also checked on
 * their own, without a car.
 */
#include "vci/simcar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codec.h"
#include "base/stream.h"
#include "vci/isotp.h"

namespace vantrel::vci {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes Hex(std::string s) {
  std::erase(s, ' ');
  return base::HexDecode(s).value();
}

std::string Show(const Frame& f) { return fmt::format("{:X} {}", f.ID, base::HexEncode(f.Data)); }

// Everything the car has queued, as "ID hexdata" lines.
std::vector<std::string> Drain(SimCar& car) {
  std::vector<std::string> out;
  for (;;) {
    // With a zero timeout an empty queue does not move the car's clock, but each frame taken adds
    // 1 ms.
    auto r = car.Recv(0ms);
    EXPECT_TRUE(r.has_value());
    if (!r || !*r) return out;
    out.push_back(Show(**r));
  }
}

// The width and speed must equal the car's own settings, or it would stay silent in the tests
// built on this.
SimCarPtr Connected() {
  auto car = PracticeCar();
  EXPECT_TRUE(car->Connect(false, 500000));
  return car;
}

// One request frame and the frames it must bring back; an empty list means silence. The name
// becomes part of the test's name, so it must be unique in the table and made of letters and
// digits.
struct Exchange {
  const char* name;
  std::uint32_t id;
  const char* request;
  std::vector<std::string> answers;
};

class CarAnswers : public testing::TestWithParam<Exchange> {};

// Each case gets its own car, so a session or held frames cannot leak into the next. No flow
// control is sent, hence a segmented answer would show just its first frame.
TEST_P(CarAnswers, Answer) {
  const auto& tc = GetParam();
  auto car = Connected();
  ASSERT_TRUE(car->Send(Frame{tc.id, false, Hex(tc.request)}));
  EXPECT_EQ(Drain(*car), tc.answers);
}

// A single-frame answer is padded with zeros to 8 bytes and starts with the payload length. In
// 0643020301017100 that is 6 bytes: 43, a count of 02, P0301 as 03 01 and P0171 as 01 71. With
// status mask 20, B1318 with status 28 is reported and U0155 with 08 is left out.
INSTANTIATE_TEST_SUITE_P(
    PracticeCar, CarAnswers,
    testing::Values(
        Exchange{"SupportedPIDsFromBothOBDModules",
                 0x7DF,
                 "02 01 00 00 00 00 00 00",
                 {"7E8 064100be3fa81300", "7E9 0641009818800100"}},
        Exchange{"StoredCodesCounted",
                 0x7DF,
                 "01 03 00 00 00 00 00 00",
                 {"7E8 0643020301017100", "7E9 0243000000000000"}},
        Exchange{"PendingCodes", 0x7DF, "01 07", {"7E8 0447010420000000", "7E9 0247000000000000"}},
        Exchange{"PermanentCodes", 0x7DF, "01 0A", {"7E8 044a010301000000", "7E9 024a000000000000"}},
        Exchange{"UnknownOBDRequestIsSilent", 0x7DF, "02 01 0C 00 00 00 00 00", {}},
        Exchange{"BusyModuleSaysPendingFirst",
                 0x730,
                 "03 19 02 FF 00 00 00 00",
                 {"738 037f197800000000", "738 075902ff9342112f"}},
        Exchange{"StatusMaskFilters", 0x726, "03 19 02 20 00 00 00 00", {"72E 075902ff93180028"}},
        Exchange{"RefusedReadDTC", 0x720, "03 19 02 FF 00 00 00 00", {"728 037f191100000000"}},
        Exchange{"NoCodes", 0x716, "03 19 02 FF 00 00 00 00", {"71E 035902ff00000000"}},
        Exchange{"OBDOnlyOnFunctional", 0x7E0, "02 09 02 00 00 00 00 00", {"7E8 037f091100000000"}},
        Exchange{"SessionControl", 0x7E0, "02 10 03", {"7E8 065003003201f400"}},
        Exchange{"SessionControlWithoutSubFunction", 0x7E0, "01 10", {"7E8 037f101300000000"}},
        Exchange{"VINOnlyFromEngine", 0x760, "03 22 F1 90", {"768 037f223100000000"}},
        Exchange{"DataIdentifierWrongLength", 0x760, "02 22 F1", {"768 037f221300000000"}},
        Exchange{"TesterPresentSuppressed", 0x7E0, "02 3E 80 00 00 00 00 00", {}},
        Exchange{"TesterPresent", 0x7E0, "02 3E 00 00 00 00 00 00", {"7E8 027e000000000000"}},
        Exchange{"TesterPresentBare", 0x7E0, "01 3E", {"7E8 027e000000000000"}},
        Exchange{"UnknownService", 0x737, "02 27 01", {"73F 037f271100000000"}},
        Exchange{"FirstByteZero", 0x7E0, "00 3E 00 00 00 00 00 00", {}},
        Exchange{"LengthBeyondData", 0x7E0, "05 3E 00", {}},
        // The rest of a multi-frame request may come at once.
        Exchange{"FirstFrameFromTesterGetsFlowControl", 0x7E0, "10 09 22 F1 90 00 00 00",
                 {"7E8 3000000000000000"}},
        Exchange{"UnknownIdentifier", 0x123, "02 3E 00", {}}, Exchange{"EmptyFrame", 0x7E0, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimCar, SegmentedAnswerWaitsForFlowControl) {
  auto car = Connected();
  ASSERT_TRUE(car->Send(Frame{0x7DF, false, Hex("02 09 02 00 00 00 00 00")}));
  // The payload is 49 02 01 and 17 characters of VIN, 20 bytes or 0x14. The first frame carries 6
  // of them, and two consecutive frames carry 7 each.
  EXPECT_EQ(Drain(*car), std::vector<std::string>{"7E8 1014490201314654"});
  // Flow control on the wrong identifier releases nothing.
  ASSERT_TRUE(car->Send(Frame{0x7E1, false, Hex("30 00 00 00 00 00 00 00")}));
  EXPECT_EQ(Drain(*car), std::vector<std::string>{});
  ASSERT_TRUE(car->Send(Frame{0x7E0, false, Hex("30 00 00 00 00 00 00 00")}));
  EXPECT_EQ(Drain(*car), (std::vector<std::string>{"7E8 214657314535314e", "7E8 2246413030303031"}));
  // Released once only.
  ASSERT_TRUE(car->Send(Frame{0x7E0, false, Hex("30 00 00 00 00 00 00 00")}));
  EXPECT_EQ(Drain(*car), std::vector<std::string>{});
}

TEST(SimCar, SegmentedAnswers) {
  auto car = Connected();
  ASSERT_TRUE(car->Send(Frame{0x241, false, Hex("03 19 02 FF 00 00 00 00")}));
  // Two codes make 3 + 2 * 4 = 11 bytes, or 0x0b. Six fit the first frame, and five are left for
  // the next, followed by two bytes of padding.
  EXPECT_EQ(Drain(*car), std::vector<std::string>{"641 100b5902ff808100"});
  ASSERT_TRUE(car->Send(Frame{0x241, false, Hex("30 00 00 00 00 00 00 00")}));
  EXPECT_EQ(Drain(*car), std::vector<std::string>{"641 212f809200280000"});

  // Both codes match mask 08: 3 + 2 × 4 bytes needs a segmented answer.
  ASSERT_TRUE(car->Send(Frame{0x726, false, Hex("03 19 02 08 00 00 00 00")}));
  ASSERT_TRUE(car->Send(Frame{0x726, false, Hex("30 00 00 00 00 00 00 00")}));
  EXPECT_EQ(Drain(*car), (std::vector<std::string>{"72E 100b5902ff931800", "72E 2128c15500080000"}));

  ASSERT_TRUE(car->Send(Frame{0x760, false, Hex("03 22 F1 88 00 00 00 00")}));
  ASSERT_TRUE(car->Send(Frame{0x760, false, Hex("30 00 00 00 00 00 00 00")}));
  auto frames = Drain(*car);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], "768 101262f188565437");
  // 62 F1 88 then the part number, 18 bytes in all.
  Bytes all;
  for (size_t i = 0; i < frames.size(); ++i) {
    Bytes d = Hex(frames[i].substr(4));
    all.insert(all.end(), d.begin() + (i == 0 ? 2 : 1), d.end());
  }
  // Cuts the padding, since 6 + 7 + 7 = 20 bytes were collected.
  all.resize(18);
  EXPECT_EQ(base::AsString(std::span(all).subspan(3)), "VT760-14C204-AA");
}

// A multi-frame request is answered once it is whole.
TEST(SimCar, MultiFrameRequests) {
  auto car = Connected();
  // Nine bytes of a read of F1 90 in a first frame and a consecutive frame:
  // the module takes them as one request (and refuses a read that long).
  ASSERT_TRUE(car->Send(Frame{0x7E0, false, Hex("10 09 22 F1 90 01 02 03")}));
  EXPECT_EQ(Drain(*car), std::vector<std::string>{"7E8 3000000000000000"});
  // The announced length is 9 and six bytes have come, so 04 05 06 complete the request and the
  // rest of this frame is not part of it.
  ASSERT_TRUE(car->Send(Frame{0x7E0, false, Hex("21 04 05 06 07 08 09 00")}));
  EXPECT_EQ(Drain(*car), std::vector<std::string>{"7E8 037f221300000000"});
  // A consecutive frame with no first frame before it is nothing.
  ASSERT_TRUE(car->Send(Frame{0x7E0, false, Hex("30 00 00 00 00 00 00 00")}));
  (void)Drain(*car);
  // The high half of 22 marks a consecutive frame, so 3E is not read as a service here.
  ASSERT_TRUE(car->Send(Frame{0x7E0, false, Hex("22 3E 00 00 00 00 00 00")}));
  EXPECT_EQ(Drain(*car), std::vector<std::string>{});
}

// The engine module takes a programming download as a flashing tool drives
// it; every step answered as UDS says, and the car counts what it stored.
TEST(SimCar, ProgrammingDownload) {
  auto car = Connected();
  // One whole request on the engine module and its answer's payload.
  auto ask = [&](const std::string& hex) {
    Bytes req = Hex(hex);
    // Sends all frames of the request at once, which the car allows, since it does not wait for
    // its own flow control to be read.
    for (const auto& d : isotp::Segment(req)) EXPECT_TRUE(car->Send(Frame{0x7E0, false, d}));
    isotp::Reassembly in;
    // The first round finds a single-frame answer or a first frame. The flow control sent after it
    // releases the rest, which the second round completes; the read of FD 10, 3 + 16 = 19 bytes,
    // needs this.
    for (int round = 0; round < 2; ++round) {
      for (;;) {
        auto r = car->Recv(0ms);
        if (!r || !*r) break;
        auto step = in.Take((*r)->ID, (*r)->Data);
        if (step.message) return base::HexEncode(*step.message);
      }
      // A segmented answer waits for the tester's flow control.
      EXPECT_TRUE(car->Send(Frame{0x7E0, false, isotp::FlowControl()}));
    }
    return std::string("<none>");
  };
  const std::string eight = " 01 02 03 04 05 06 07 08";
  // The steps share one car and depend on their order. 16 bytes are announced, blocks 01 and 02
  // bring 8 each, and the single byte of block 03 would make 17.
  struct Step {
    std::string request, answer;
  } steps[] = {
      {"34 00 44 00 00 00 00 00 00 00 10", "7f347f"},  // not in the programming session
      {"36 01" + eight, "7f3624"},                     // no download under way
      {"37", "7f3724"},
      {"10 02", "5002003201f4"},
      {"34 00 44 00 00 00 00", "7f3413"},              // cut short
      {"34 00 55 00 00 00 00 00 00 00 00 00 00", "7f3431"},  // lengths of 5 bytes
      {"34 00 44 00 00 00 00 00 00 00 00", "7f3431"},  // nothing to download
      {"34 00 44 00 01 00 00 00 00 00 10", "74200fff"},
      {"34 00 44 00 01 00 00 00 00 00 10", "7f3422"},  // one at a time
      {"36 02" + eight, "7f3673"},                     // the first block is 01
      {"36 01" + eight, "7601"},
      {"36 01" + eight, "7601"},                       // sent again: answered, not stored again
      {"36 03" + eight, "7f3673"},
      {"36 02" + eight, "7602"},
      {"36 03 09", "7f3671"},                          // past the announced 16 bytes
      {"37", "77"},
      {"36 03" + eight, "7f3624"},
      {"22 FD 10", "62fd10" "00000002" "00000010" "00000001" "00000002"},
      {"10 01", "5001003201f4"},
  };
  for (const auto& st : steps) EXPECT_EQ(ask(st.request), st.answer) << st.request;
  const SimDownload& d = car->Download();
  EXPECT_EQ(d.Blocks, 2u);
  EXPECT_EQ(d.Bytes, 16u);
  EXPECT_EQ(d.Repeats, 1u);
  // Counts the two wrong counters, 02 before 01 and 03 before 02. The block past the announced
  // size and the one after transfer exit are refused for other reasons and do not count here.
  EXPECT_EQ(d.Refused, 2u);
  EXPECT_EQ(d.Done, 1u);
  EXPECT_EQ(d.Counters, (std::vector<std::uint8_t>{1, 2}));
}

// The largest blocks, one ISO-TP message each, and the counter wrapping
// from FF to 00 as UDS counts it.
TEST(SimCar, DownloadOfWholeBlocksWrapsTheCounter) {
  auto car = Connected();
  auto send = [&](const Bytes& req) {
    for (const auto& d : isotp::Segment(req)) ASSERT_TRUE(car->Send(Frame{0x7E0, false, d}));
  };
  send(Hex("10 02"));
  // Announces 0x110000 = 1114112 bytes, enough for the 257 * 4093 = 1051901 sent below.
  send(Hex("34 00 44 00 00 00 00 00 11 00 00"));
  (void)Drain(*car);
  const size_t kData = SimCar::kMaxBlock - 2;  // 4093 bytes after the service and the counter
  std::uint8_t n = 1;
  // n is one byte and wraps by itself: the 255th block carries FF, the next 00 and the 257th 01.
  for (int k = 0; k < 257; ++k, ++n) {
    Bytes block{0x36, n};
    block.resize(2 + kData, static_cast<std::uint8_t>(k));
    send(block);
  }
  send(Hex("37"));
  const SimDownload& d = car->Download();
  EXPECT_EQ(d.Blocks, 257u);
  EXPECT_EQ(d.Bytes, 257u * kData);
  EXPECT_EQ(d.Refused, 0u);
  EXPECT_EQ(d.Done, 1u);
  ASSERT_EQ(d.Counters.size(), 257u);
  EXPECT_EQ(d.Counters[254], 0xFF);
  EXPECT_EQ(d.Counters[255], 0x00);
  EXPECT_EQ(d.Counters[256], 0x01);
}

TEST(SimCar, SegmentationCountsSequenceModulo16) {
  // 6 bytes for the first frame and 7 for each of 17 consecutive frames: 125 bytes in 18 frames.
  // Frame 15 is marked 2F, and frame 16 starts again at 20.
  Bytes payload(6 + 7 * 17, 0xAB);
  auto frames = SegmentAnswer(0x7E8, false, payload);
  ASSERT_EQ(frames.size(), 18u);
  EXPECT_EQ(frames[0].Data[0], 0x10);
  EXPECT_EQ(frames[0].Data[1], 125);
  EXPECT_EQ(frames[15].Data[0], 0x2F);
  EXPECT_EQ(frames[16].Data[0], 0x20);
  EXPECT_EQ(frames[17].Data[0], 0x21);
  for (const auto& f : frames) EXPECT_EQ(f.Data.size(), 8u);
}

TEST(SimCar, WrongSpeedOrWidthIsSilent) {
  struct Case {
    bool ext;
    int baud;
    bool frameExt;
  };
  // Each case differs from the car in one thing: the speed, the width of the connection or the
  // width of the frame.
  for (auto c : {Case{false, 250000, false}, Case{true, 500000, false}, Case{false, 500000, true}}) {
    auto car = PracticeCar();
    ASSERT_TRUE(car->Connect(c.ext, c.baud));
    ASSERT_TRUE(car->Send(Frame{0x7DF, c.frameExt, Hex("02 01 00 00 00 00 00 00")}));
    EXPECT_EQ(Drain(*car), std::vector<std::string>{}) << c.ext << " " << c.baud << " " << c.frameExt;
    EXPECT_EQ(car->Sent.size(), 1u);
  }
  // Not connected at all.
  auto car = PracticeCar();
  ASSERT_TRUE(car->Send(Frame{0x7DF, false, Hex("02 01 00 00 00 00 00 00")}));
  EXPECT_EQ(Drain(*car), std::vector<std::string>{});
}

TEST(SimCar, ExtendedAddressing) {
  auto car = PracticeCar();
  car->Ext = true;
  ASSERT_TRUE(car->Connect(true, 500000));
  // The functional identifier for 29-bit addressing. Request identifiers 0x7E0 and 0x7E1 keep
  // their low bytes, so the answers go from E0 and E1 to the tester, F1.
  ASSERT_TRUE(car->Send(Frame{0x18DB33F1, true, Hex("02 01 00 00 00 00 00 00")}));
  EXPECT_EQ(Drain(*car),
            (std::vector<std::string>{"18DAF1E0 064100be3fa81300", "18DAF1E1 0641009818800100"}));
  ASSERT_TRUE(car->Send(Frame{0x18DA41F1, true, Hex("03 19 02 FF 00 00 00 00")}));
  EXPECT_EQ(Drain(*car), std::vector<std::string>{"18DAF141 100b5902ff808100"});
  ASSERT_TRUE(car->Send(Frame{0x18DA41F1, true, Hex("30 00 00 00 00 00 00 00")}));
  EXPECT_EQ(Drain(*car), std::vector<std::string>{"18DAF141 212f809200280000"});
}

TEST(SimCar, Clock) {
  auto car = Connected();
  Time t0 = car->Now();
  EXPECT_EQ(t0, std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});
  auto r = car->Recv(50ms);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(car->Now() - t0, 50ms);
  ASSERT_TRUE(car->Send(Frame{0x7E0, false, Hex("02 3E 00 00 00 00 00 00")}));
  EXPECT_EQ(car->Now() - t0, 51ms);
  // A frame is waiting, so this takes 1 ms and not the 50 ms of the timeout.
  ASSERT_TRUE(car->Recv(50ms).value());
  EXPECT_EQ(car->Now() - t0, 52ms);
}

TEST(SimCar, ConnectDisconnectAndFlushEmpty) {
  auto car = Connected();
  // Leaves the first frame in the queue and two more held.
  ASSERT_TRUE(car->Send(Frame{0x7DF, false, Hex("02 09 02 00 00 00 00 00")}));
  ASSERT_TRUE(car->Flush());
  EXPECT_EQ(car->Queued(), 0u);
  // Held frames survive a flush ...
  ASSERT_TRUE(car->Send(Frame{0x7E0, false, Hex("30 00 00 00 00 00 00 00")}));
  EXPECT_EQ(car->Queued(), 2u);
  ASSERT_TRUE(car->Disconnect());
  EXPECT_EQ(car->Queued(), 0u);
  // ... but not a new connect.
  ASSERT_TRUE(car->Connect(false, 500000));
  ASSERT_TRUE(car->Send(Frame{0x7DF, false, Hex("02 09 02 00 00 00 00 00")}));
  ASSERT_TRUE(car->Connect(false, 500000));
  // The second Connect dropped the held frames, so this releases nothing.
  ASSERT_TRUE(car->Send(Frame{0x7E0, false, Hex("30 00 00 00 00 00 00 00")}));
  EXPECT_EQ(car->Queued(), 0u);
}

TEST(SimCar, GoneFailsWithVCIGone) {
  auto car = Connected();
  car->Gone = true;
  std::vector<base::Error> errs;
  errs.push_back(car->Connect(false, 500000).error());
  errs.push_back(car->Send(Frame{0x7DF, false, Hex("02 01 00")}).error());
  errs.push_back(car->Recv(1ms).error());
  errs.push_back(car->Volts().error());
  for (const auto& e : errs) {
    EXPECT_TRUE(base::Is(e, ErrVCIGone));
    EXPECT_EQ(e.Text(), "device not connected: the VCI stopped answering");
  }
  EXPECT_TRUE(car->Disconnect());
  EXPECT_TRUE(car->Flush());
  car->Close();
  EXPECT_TRUE(car->Sent.empty());
}

TEST(SimCar, Volts) {
  auto car = PracticeCar();
  EXPECT_DOUBLE_EQ(car->Volts().value(), 12.4);
}

TEST(DTCBytes, Codes) {
  struct Case {
    const char* code;
    std::optional<std::array<std::uint8_t, 3>> want;
  };
  using A = std::array<std::uint8_t, 3>;
  // U is at position 3 among P, C, B, U, so U0155 starts with 3 * 64 + 0 * 16 + 1 = 193 = 0xC1.
  // The rejected texts have an unknown letter, too few characters and a digit that is not
  // hexadecimal.
  for (const auto& c :
       {Case{"P0301", A{0x03, 0x01, 0x00}}, Case{"U0155", A{0xC1, 0x55, 0x00}},
        Case{"B1342-11", A{0x93, 0x42, 0x11}}, Case{"C0035", A{0x40, 0x35, 0x00}},
        Case{"X0301", std::nullopt}, Case{"P03", std::nullopt}, Case{"P03G1", std::nullopt}}) {
    EXPECT_EQ(DTCBytes(c.code), c.want) << c.code;
  }
}

}  // namespace
}  // namespace vantrel::vci
