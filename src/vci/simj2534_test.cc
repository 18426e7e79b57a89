#include "vci/simj2534.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/codec.h"
#include "j2534rpc/j2534_defs.h"

namespace vantrel::vci {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using j2534rpc::IoctlIn;
using j2534rpc::Msg;
using j2534rpc::Param;
namespace j = ::vantrel::j2534;

// Spaces are dropped before decoding, so callers can set the identifier apart from the payload.
Bytes Hex(std::string s) {
  std::erase(s, ' ');
  return base::HexDecode(s).value();
}

// Data begins with the four-byte CAN identifier, high byte first: "000007E0 023E00" is identifier
// 0x7E0 followed by the bytes 02 3E 00. Flags and status keep their defaults.
Msg M(std::uint32_t proto, const char* hex) {
  Msg m;
  m.ProtocolID = proto;
  m.Data = Hex(hex);
  return m;
}

// "code text" of a failed call, "ok" of a successful one.
template <typename R>
std::string Outcome(const R& r) {
  // The value of a success is dropped. A failure gives the code as two hex digits, a space and the
  // text, so a code without text ends in a space, as in "1A ".
  if (r) return "ok";
  auto e = j2534rpc::codeOf(r.error());
  return fmt::format("{:02X} {}", e.Code, e.Text);
}

// Keeps only identifier and payload; a test that cares about protocol, flags or receive status has
// to check those on the messages themselves.
std::vector<std::string> Datas(const std::vector<Msg>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(base::HexEncode(m.Data));
  return out;
}

// An open device with one channel.
struct Bench {
  // The 1 passed to Connect is the device ID that Open has just returned. The channel ID is kept
  // in ch for the helpers below.
  explicit Bench(std::uint32_t proto, std::uint32_t baud = 500000, std::uint32_t flags = 0) {
    EXPECT_EQ(d.Open().value(), 1u);
    ch = d.Connect(1, proto, flags, baud).value();
  }
  // Gives the count of messages sent, then the outcome: "1 0A ..." means that the first message
  // went out and the second was refused. The count starts at 99 so that a write which leaves it
  // untouched shows up.
  std::string Write(std::vector<Msg> ms) {
    std::uint32_t sent = 99;
    auto st = d.Write(ch, ms, 100, &sent);
    return fmt::format("{} {}", sent, Outcome(st));
  }
  std::vector<Msg> Read(int max = 100) { return d.Read(ch, max).value(); }
  base::Result<std::uint32_t> Filter(std::uint32_t type, const char* mask, const char* pattern,
                                     const char* flow = nullptr) {
    auto proto = j::CAN;
    std::optional<Msg> fc;
    // Without flow the optional stays empty, as pass and block filters need; an empty string would
    // instead give a message with no bytes.
    if (flow) fc = M(proto, flow);
    return d.StartFilter(ch, type, M(proto, mask), M(proto, pattern), fc);
  }
  base::Status Config(std::vector<Param> ps) {
    IoctlIn in;
    in.Params = std::move(ps);
    // The reply's contents are dropped and only success or the error is kept, so callers can hand
    // the result to ASSERT_TRUE or Outcome.
    auto r = d.Ioctl(ch, j::SET_CONFIG, in);
    if (!r) return base::Fail(r.error());
    return {};
  }

  // Must be declared before d, whose initialiser uses it. Tests read the frames that reached the
  // car through this pointer.
  SimCarPtr car = PracticeCar();
  SimJ2534 d{car};
  std::uint32_t ch = 0;
};

TEST(SimJ2534, DeviceLifecycle) {
  SimJ2534 d;
  // Before Open, even a well-formed call is refused with 1A and no text.
  EXPECT_EQ(Outcome(d.Connect(1, j::CAN, 0, 500000)), "1A ");
  EXPECT_EQ(Outcome(d.Close(1)), "1A ");
  EXPECT_EQ(Outcome(d.ReadVersion(1)), "1A ");
  EXPECT_EQ(Outcome(d.Ioctl(1, j::READ_VBATT, {})), "1A ");
  EXPECT_EQ(d.Open().value(), 1u);
  EXPECT_EQ(Outcome(d.Open()), "0E el escaner ya esta abierto");
  EXPECT_EQ(Outcome(d.Close(2)), "1A ");
  EXPECT_EQ(Outcome(d.SetProgrammingVoltage(2, 12, 5000)), "1A ");
  EXPECT_EQ(Outcome(d.SetProgrammingVoltage(1, 12, 5000)), "ok");
  auto v = d.ReadVersion(1).value();
  EXPECT_EQ(v.Firmware, "Carro de practica 1.0");
  EXPECT_EQ(v.DLL, "Vantrel practica");
  EXPECT_EQ(v.API, "04.04");
  // The protocol is refused on an open device with a valid ID, so 03 can only come from the
  // protocol check.
  EXPECT_EQ(Outcome(d.Connect(1, j::ISO9141, 0, 10400)), "03 el carro de practica solo habla CAN");
  EXPECT_EQ(Outcome(d.Connect(2, j::CAN, 0, 500000)), "1A ");
  auto ch = d.Connect(1, j::CAN, 0, 500000);
  ASSERT_TRUE(ch);
  // The refused Connects above used up no ID: the first channel that opens is number 1.
  EXPECT_EQ(*ch, 1u);
  EXPECT_EQ(Outcome(d.Connect(1, j::CAN, 0, 500000)), "0C ya hay un canal abierto");
  EXPECT_EQ(Outcome(d.Disconnect(5)), "02 canal 5 no existe");
  ASSERT_TRUE(d.Disconnect(1));
  EXPECT_EQ(Outcome(d.Disconnect(1)), "02 canal 1 no existe");
  // IDs are never reused.
  EXPECT_EQ(d.Connect(1, j::ISO15765, 0, 500000).value(), 2u);
  ASSERT_TRUE(d.Close(1));
  EXPECT_EQ(Outcome(d.Read(2, 10)), "02 canal 2 no existe");
  // The device ID is 1 again after reopening, while channel numbering goes on from before the
  // Close and gives 3.
  EXPECT_EQ(d.Open().value(), 1u);
  EXPECT_EQ(d.Connect(1, j::CAN, 0, 500000).value(), 3u);
}

TEST(SimJ2534, ISO15765ReadsTheVIN) {
  Bench b(j::ISO15765);
  // Without a flow-control filter nothing comes in.
  EXPECT_EQ(b.Write({M(j::ISO15765, "000007DF 0902")}), "1 ok");
  // The write itself succeeded; the car's answer was dropped on reception, and adding a filter
  // later does not bring it back.
  EXPECT_TRUE(b.Read().empty());
  EXPECT_EQ(Outcome(b.Filter(j::PASS_FILTER, "FFFFFFFF", "000007E8")),
            "0A ISO15765 necesita filtro de control de flujo");

  // Mask and pattern admit answers from 7E8. The last message names the identifier on which the
  // device sends its own flow control, which the car waits for before it continues a long answer.
  ASSERT_TRUE(b.Filter(j::FLOW_CONTROL_FILTER, "FFFFFFFF", "000007E8", "000007E0"));
  EXPECT_EQ(b.Write({M(j::ISO15765, "000007DF 0902")}), "1 ok");
  auto got = b.Read();
  // The VIN answer has 20 payload bytes, 49 02 01 and 17 characters, which take a first frame with
  // 6 bytes and two consecutive frames with 7 each. The reader gets them as one message.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(base::HexEncode(got[0].Data),
            "000007e8490201" + base::HexEncode(base::AsBytes("1FTFW1E51NFA00001")));
  EXPECT_EQ(got[0].ProtocolID, j::ISO15765);
  EXPECT_EQ(got[0].RxStatus, 0u);
  // The device answered the car's first frame with flow control on 7E0.
  EXPECT_EQ(b.car->Sent.back(), (Frame{0x7E0, false, Hex("30 00 00 00 00 00 00 00")}));

  // OBD requests are answered only on the functional identifier.
  EXPECT_EQ(b.Write({M(j::ISO15765, "000007E0 0902")}), "1 ok");
  // 7F 09 11 is a negative response: service 09 is not supported at this address.
  EXPECT_EQ(Datas(b.Read()), std::vector<std::string>{"000007e87f0911"});
  // A second flow-control filter lets the other OBD module in.
  ASSERT_TRUE(b.Filter(j::FLOW_CONTROL_FILTER, "FFFFFFFF", "000007E9", "000007E1"));
  // One functional request draws an answer from both modules. ISO15765 strips the length byte and
  // padding, which the CAN tests below still see.
  EXPECT_EQ(b.Write({M(j::ISO15765, "000007DF 0100")}), "1 ok");
  EXPECT_EQ(Datas(b.Read()), (std::vector<std::string>{"000007e84100be3fa813", "000007e9410098188001"}));
}

// A write that fails part-way: the car's answers to what did go out are
// taken at once, under the filters of that moment, as after a whole write
// (not left for the next call, under its filters).
TEST(SimJ2534, AFailedWriteTakesTheAnswersToWhatWentOut) {
  Bench b(j::ISO15765);
  auto filter = b.Filter(j::FLOW_CONTROL_FILTER, "FFFFFFFF", "000007E8", "000007E0");
  ASSERT_TRUE(filter);
  EXPECT_EQ(b.Write({M(j::ISO15765, "000007E0 3E00"), M(j::CAN, "000007E0 3E00")}),
            "1 0A protocolo distinto al del canal");
  // The filter goes before anyone reads: the answer was taken already.
  ASSERT_TRUE(b.d.StopFilter(b.ch, *filter));
  EXPECT_EQ(Datas(b.Read()), std::vector<std::string>{"000007e87e00"});
}

TEST(SimJ2534, ISO15765SendsSegmented) {
  Bench b(j::ISO15765);
  ASSERT_TRUE(b.Filter(j::FLOW_CONTROL_FILTER, "FFFFFFFF", "000007E8", "000007E0"));
  // 12 bytes of payload: a first frame and one consecutive frame, sent at once.
  EXPECT_EQ(b.Write({M(j::ISO15765, "000007E0 2EF190 414243444546474849")}), "1 ok");
  ASSERT_GE(b.car->Sent.size(), 2u);
  EXPECT_EQ(b.car->Sent[0], (Frame{0x7E0, false, Hex("10 0C 2E F1 90 41 42 43")}));
  EXPECT_EQ(b.car->Sent[1], (Frame{0x7E0, false, Hex("21 44 45 46 47 48 49 00")}));
  // The car takes the whole message and refuses the write it asks for.
  EXPECT_EQ(Datas(b.Read()), std::vector<std::string>{"000007e87f2e11"});
  Msg big;
  big.ProtocolID = j::ISO15765;
  big.Data = Hex("000007E0");
  big.Data.resize(4 + 4096);
  EXPECT_EQ(b.Write({M(j::ISO15765, "000007E0 3E00"), big}), "1 0A mensaje demasiado largo");
  // The message before the long one went out; its answer comes with the next read.
  EXPECT_EQ(Datas(b.Read()), std::vector<std::string>{"000007e87e00"});
}

TEST(SimJ2534, CANFilters) {
  Bench b(j::CAN);
  EXPECT_EQ(b.Write({M(j::CAN, "000007DF 02010000 00000000")}), "1 ok");
  EXPECT_TRUE(b.Read().empty());  // no filter, nothing received

  // The mask ignores the last hex digit, so 7E0 to 7EF pass: 7E8 & 7F0 = 7E0. Both modules get
  // through with one filter.
  ASSERT_TRUE(b.Filter(j::PASS_FILTER, "000007F0", "000007E0"));
  EXPECT_EQ(b.Write({M(j::CAN, "000007DF 020100")}), "1 ok");
  auto got = b.Read();
  // On CAN the frames arrive raw: 06 is the ISO-TP length byte, and the trailing 00 pads the frame
  // to eight bytes.
  EXPECT_EQ(Datas(got), (std::vector<std::string>{"000007e8064100be3fa81300", "000007e90641009818800100"}));
  for (const auto& m : got) EXPECT_EQ(m.ProtocolID, j::CAN);

  auto block = b.Filter(j::BLOCK_FILTER, "FFFFFFFF", "000007E9");
  ASSERT_TRUE(block);
  EXPECT_EQ(b.Write({M(j::CAN, "000007DF 020100")}), "1 ok");
  // 7E9 still matches the pass filter, but a matching block filter overrides it.
  EXPECT_EQ(Datas(b.Read()), std::vector<std::string>{"000007e8064100be3fa81300"});

  ASSERT_TRUE(b.d.StopFilter(b.ch, *block));
  EXPECT_EQ(Outcome(b.d.StopFilter(b.ch, *block)), "16 ");
  EXPECT_EQ(b.Write({M(j::CAN, "000007DF 020100")}), "1 ok");
  // Two answers are waiting. Read(1) must leave the second in the queue for the next call.
  EXPECT_EQ(b.Read(1).size(), 1u);  // at most max
  EXPECT_EQ(b.Read(1).size(), 1u);

  // Only the pass filter is left at this point. Once it is cleared the channel is back to
  // receiving nothing.
  ASSERT_TRUE(b.d.Ioctl(b.ch, j::CLEAR_MSG_FILTERS, {}));
  EXPECT_EQ(b.Write({M(j::CAN, "000007DF 020100")}), "1 ok");
  EXPECT_TRUE(b.Read().empty());
}

TEST(SimJ2534, FilterChecks) {
  struct Case {
    // An absent message (nullopt) and a message without bytes ("") are separate inputs, and both
    // must be refused.
    std::uint32_t proto, type;
    std::optional<const char*> mask, pattern, flow;
    std::string want;
  };
  // The sizes probe both ends: 3 and 13 bytes are refused, 4 and 12 accepted. A flow-control
  // filter needs an ISO15765 channel and a flow message with a whole identifier.
  const Case cases[] = {
      {j::CAN, j::PASS_FILTER, std::nullopt, "000007E8", std::nullopt, "0A filtro sin mascara o patron"},
      {j::CAN, j::PASS_FILTER, "FFFFFFFF", std::nullopt, std::nullopt, "0A filtro sin mascara o patron"},
      {j::CAN, j::PASS_FILTER, "FFFFFF", "000007E8", std::nullopt, "0A filtro sin mascara o patron"},
      {j::CAN, j::PASS_FILTER, "", "", std::nullopt, "0A filtro sin mascara o patron"},
      {j::CAN, j::PASS_FILTER, "FFFFFFFF FFFFFFFF FFFFFFFF FF", "000007E8 00000000 00000000 00", std::nullopt,
       "0A filtro sin mascara o patron"},
      {j::CAN, j::PASS_FILTER, "FFFFFFFF FFFFFFFF FFFFFFFF", "000007E8 00000000 00000000", std::nullopt,
       "ok"},
      {j::CAN, 0, "FFFFFFFF", "000007E8", std::nullopt, "07 tipo de filtro desconocido"},
      {j::CAN, 4, "FFFFFFFF", "000007E8", std::nullopt, "07 tipo de filtro desconocido"},
      {j::CAN, j::FLOW_CONTROL_FILTER, "FFFFFFFF", "000007E8", "000007E0",
       "0A filtro de control de flujo incompleto"},
      {j::ISO15765, j::FLOW_CONTROL_FILTER, "FFFFFFFF", "000007E8", std::nullopt,
       "0A filtro de control de flujo incompleto"},
      {j::ISO15765, j::FLOW_CONTROL_FILTER, "FFFFFFFF", "000007E8", "0007E0",
       "0A filtro de control de flujo incompleto"},
      {j::ISO15765, j::FLOW_CONTROL_FILTER, "FFFFFF", "0007E8", "000007E0",
       "0A filtro de control de flujo incompleto"},
      {j::ISO15765, j::BLOCK_FILTER, "FFFFFFFF", "000007E8", std::nullopt, "ok"},
      {j::CAN, j::BLOCK_FILTER, "FFFFFFFF", "000007E8", std::nullopt, "ok"},
  };
  for (const auto& c : cases) {
    // A new device for each case, so no filter from an earlier case can affect the result.
    Bench b(c.proto);
    auto opt = [&](std::optional<const char*> h) {
      return h ? std::optional<Msg>(M(c.proto, *h)) : std::nullopt;
    };
    EXPECT_EQ(Outcome(b.d.StartFilter(b.ch, c.type, opt(c.mask), opt(c.pattern), opt(c.flow))), c.want)
        << c.proto << " " << c.type << " " << c.mask.value_or("-");
  }
  Bench b(j::CAN);
  // The one-byte mask would be refused as well, but the channel is checked first, so 02 is
  // reported.
  EXPECT_EQ(Outcome(b.d.StartFilter(7, j::PASS_FILTER, M(j::CAN, "FF"), M(j::CAN, "00"), std::nullopt)),
            "02 canal 7 no existe");
}

TEST(SimJ2534, Loopback) {
  Bench b(j::CAN);
  // A zero mask with a zero pattern matches any identifier, since id & 0 = 0.
  ASSERT_TRUE(b.Filter(j::PASS_FILTER, "00000000", "00000000"));
  ASSERT_TRUE(b.Config({{j::LOOPBACK, 1}}));
  Msg req = M(j::CAN, "000007E0 023E00");
  req.TxFlags = 0x40;
  EXPECT_EQ(b.Write({req}), "1 ok");
  auto got = b.Read();
  // The device queues the copy of the sent message ahead of the car's answer. The copy keeps the
  // sender's TxFlags and is marked by its receive status.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].RxStatus, j::TX_MSG_TYPE);
  EXPECT_EQ(got[0].TxFlags, 0x40u);
  EXPECT_EQ(base::HexEncode(got[0].Data), "000007e0023e00");
  EXPECT_EQ(got[1].RxStatus, 0u);
  EXPECT_EQ(base::HexEncode(got[1].Data), "000007e8027e000000000000");
  ASSERT_TRUE(b.Config({{j::LOOPBACK, 0}}));
  EXPECT_EQ(b.Write({req}), "1 ok");
  EXPECT_EQ(b.Read().size(), 1u);
}

// Every message the device hands out carries the device's own RxStatus,
// ExtraDataIndex (the data size: no extra data on CAN) and Timestamp,
// whatever the caller left in the message it wrote.
TEST(SimJ2534, FieldsOfTheMessagesItHandsOut) {
  struct Want {
    std::uint32_t rx, tx;
    std::string data;  // hex, a prefix of the data
  };
  struct Case {
    const char* name;
    std::uint32_t proto;
    bool ext, loopback;
    std::uint32_t filter;
    const char *mask, *pattern, *flow;
    const char* write;
    std::uint32_t txFlags;
    std::vector<Want> want;
  };
  const std::string vin = base::HexEncode(base::AsBytes("1FTFW1E51NFA00001"));
  const Case cases[] = {
      {"CAN 11-bit answers",
       j::CAN,
       false,
       false,
       j::PASS_FILTER,
       "000007F0",
       "000007E0",
       nullptr,
       "000007DF 020100",
       0,
       {{0, 0, "000007e8064100"}, {0, 0, "000007e9064100"}}},
      {"CAN 11-bit loopback",
       j::CAN,
       false,
       true,
       j::PASS_FILTER,
       "000007F0",
       "000007E0",
       nullptr,
       "000007DF 020100",
       j::ISO15765_FRAME_PAD,
       {{j::TX_MSG_TYPE, j::ISO15765_FRAME_PAD, "000007df020100"}, {0, 0, "000007e8"}, {0, 0, "000007e9"}}},
      {"CAN 29-bit loopback",
       j::CAN,
       true,
       true,
       j::PASS_FILTER,
       "00000000",
       "00000000",
       nullptr,
       "18DB33F1 020100",
       j::CAN_29BIT_ID,
       {{j::TX_MSG_TYPE | j::CAN_29BIT_ID, j::CAN_29BIT_ID, "18db33f1020100"},
        {j::CAN_29BIT_ID, 0, "18daf1"},
        {j::CAN_29BIT_ID, 0, "18daf1"}}},
      {"ISO15765 11-bit multi-frame answer, loopback",
       j::ISO15765,
       false,
       true,
       j::FLOW_CONTROL_FILTER,
       "FFFFFFFF",
       "000007E8",
       "000007E0",
       "000007DF 0902",
       j::ISO15765_FRAME_PAD,
       {{j::TX_MSG_TYPE, j::ISO15765_FRAME_PAD, "000007df0902"}, {0, 0, "000007e8490201" + vin}}},
      {"ISO15765 29-bit multi-frame answer",
       j::ISO15765,
       true,
       false,
       j::FLOW_CONTROL_FILTER,
       "FFFFFFFF",
       "18DAF1E0",
       "18DAE0F1",
       "18DB33F1 0902",
       j::CAN_29BIT_ID | j::ISO15765_FRAME_PAD,
       {{j::CAN_29BIT_ID, 0, "18daf1e0490201" + vin}}},
      {"ISO15765 29-bit loopback",
       j::ISO15765,
       true,
       true,
       j::FLOW_CONTROL_FILTER,
       "FFFFFFFF",
       "18DAF1E0",
       "18DAE0F1",
       "18DB33F1 0100",
       j::CAN_29BIT_ID,
       {{j::TX_MSG_TYPE | j::CAN_29BIT_ID, j::CAN_29BIT_ID, "18db33f10100"},
        {j::CAN_29BIT_ID, 0, "18daf1e04100"}}},
      {"ISO15765 loopback of a message with an address extension",
       j::ISO15765,
       false,
       true,
       j::FLOW_CONTROL_FILTER,
       "FFFFFFFF",
       "000007E8",
       "000007E0",
       "000007E0 AB3E00",
       j::ISO15765_ADDR_TYPE,
       // The car takes the extension for a service it does not know.
       {{j::TX_MSG_TYPE | j::ISO15765_ADDR_TYPE, j::ISO15765_ADDR_TYPE, "000007e0ab3e00"},
        {0, 0, "000007e87fab11"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto car = PracticeCar();
    car->Ext = c.ext;
    SimJ2534 d(car);
    ASSERT_TRUE(d.Open());
    auto before = std::chrono::steady_clock::now();
    auto ch = d.Connect(1, c.proto, c.ext ? j::CAN_29BIT_ID : 0, 500000).value();
    std::optional<Msg> flow;
    if (c.flow) flow = M(c.proto, c.flow);
    ASSERT_TRUE(d.StartFilter(ch, c.filter, M(c.proto, c.mask), M(c.proto, c.pattern), flow));
    IoctlIn in;
    in.Params = {{j::LOOPBACK, c.loopback ? 1u : 0u}};
    ASSERT_TRUE(d.Ioctl(ch, j::SET_CONFIG, in));
    // Time stamps count microseconds from the connect.
    std::this_thread::sleep_for(20ms);
    Msg w = M(c.proto, c.write);
    w.TxFlags = c.txFlags;
    w.RxStatus = 0x55;
    w.ExtraDataIndex = 2;
    w.Timestamp = 0xDEADBEEF;
    std::uint32_t sent = 0;
    ASSERT_TRUE(d.Write(ch, {w}, 100, &sent));
    auto got = d.Read(ch, 100).value();
    auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
    ASSERT_EQ(got.size(), c.want.size());
    std::uint32_t last = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& m = got[i];
      EXPECT_EQ(m.ProtocolID, c.proto);
      EXPECT_EQ(m.RxStatus, c.want[i].rx);
      EXPECT_EQ(m.TxFlags, c.want[i].tx);
      EXPECT_EQ(m.ExtraDataIndex, m.Data.size());
      EXPECT_EQ(base::HexEncode(m.Data).substr(0, c.want[i].data.size()), c.want[i].data);
      EXPECT_GE(m.Timestamp, 20000u);
      EXPECT_LE(m.Timestamp, static_cast<std::uint64_t>(elapsed.count()));
      EXPECT_GE(m.Timestamp, last);  // in the order handed out
      last = m.Timestamp;
    }
  }
}

TEST(SimJ2534, WriteStopsAtABadMessage) {
  Bench b(j::CAN);
  ASSERT_TRUE(b.Filter(j::PASS_FILTER, "00000000", "00000000"));
  ASSERT_TRUE(b.Config({{j::LOOPBACK, 1}}));
  struct Case {
    Msg bad;
    std::string want;
  };
  // Nine data bytes are one too many for a CAN frame, three bytes cannot hold the identifier, and
  // the last message names another protocol than the channel's. A count of 1 shows that the good
  // message after the bad one was not sent.
  const Case cases[] = {
      {M(j::CAN, "000007E0 01 02 03 04 05 06 07 08 09"), "1 0A trama CAN de mas de 8 bytes"},
      {M(j::CAN, "0007E0"), "1 0A mensaje sin direccion"},
      {M(j::ISO15765, "000007E0 023E00"), "1 0A protocolo distinto al del canal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b.Write({M(j::CAN, "000007E0 023E00"), c.bad, M(j::CAN, "000007E0 023E00")}), c.want);
    // The message sent before the bad one keeps its loopback copy.
    auto got = b.Read();
    // The car's answer may follow the copy, so only the first entry is fixed.
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].RxStatus, j::TX_MSG_TYPE);
    (void)b.d.Ioctl(b.ch, j::CLEAR_RX_BUFFER, {});
    // The next case needs an empty queue, or its first entry would be left over from this one.
    EXPECT_TRUE(b.Read().empty());
  }
}

TEST(SimJ2534, Periodic) {
  Bench b(j::CAN);
  ASSERT_TRUE(b.Filter(j::PASS_FILTER, "FFFFFFFF", "000007E8"));
  // 4 and 65536 lie just outside the accepted intervals; the 5 ms used below is accepted.
  EXPECT_EQ(Outcome(b.d.StartPeriodic(b.ch, M(j::CAN, "000007E0 023E00"), 4)), "0B intervalo no valido");
  EXPECT_EQ(Outcome(b.d.StartPeriodic(b.ch, M(j::CAN, "000007E0 023E00"), 65536)), "0B intervalo no valido");
  auto filter2 = b.Filter(j::PASS_FILTER, "FFFFFFFF", "000007E9");
  auto id = b.d.StartPeriodic(b.ch, M(j::CAN, "000007E0 023E00"), 5);
  ASSERT_TRUE(id);
  // Filters and periodic messages draw their IDs from the same counter.
  EXPECT_EQ(*id, *filter2 + 1);
  std::this_thread::sleep_for(1ms);
  // Read itself sends a periodic message that is due, and returns the car's answer in the same
  // call. Nothing goes out between reads.
  EXPECT_EQ(b.Read().size(), 1u);  // sent once per read when due
  EXPECT_EQ(b.Read().size(), 0u);  // not due again yet
  std::this_thread::sleep_for(6ms);
  EXPECT_EQ(b.Read().size(), 1u);
  EXPECT_EQ(Outcome(b.d.StopPeriodic(b.ch, *id + 1)), "0D ");
  ASSERT_TRUE(b.d.StopPeriodic(b.ch, *id));
  std::this_thread::sleep_for(6ms);
  EXPECT_EQ(b.Read().size(), 0u);

  // CLEAR_PERIODIC_MSGS and Disconnect drop them too.
  ASSERT_TRUE(b.d.StartPeriodic(b.ch, M(j::CAN, "000007E0 023E00"), 5));
  ASSERT_TRUE(b.d.Ioctl(b.ch, j::CLEAR_PERIODIC_MSGS, {}));
  std::this_thread::sleep_for(6ms);
  EXPECT_EQ(b.Read().size(), 0u);
}

// The server reads when the device says something arrived or a periodic
// message falls due, so both must be told.
TEST(SimJ2534, TellsOfArrivalsAndWhenPeriodicMessagesFallDue) {
  Bench b(j::CAN);
  // Taking the token also clears it, so each call reports only what was signalled since the last
  // one.
  auto told = [&] { return b.d.Arrivals()->TryTake(); };
  EXPECT_FALSE(told());
  EXPECT_FALSE(b.d.NextDue());
  // No filter: the car's answers are not received, nothing to tell.
  EXPECT_EQ(b.Write({M(j::CAN, "000007DF 020100")}), "1 ok");
  EXPECT_FALSE(told());
  ASSERT_TRUE(b.Filter(j::PASS_FILTER, "000007F0", "000007E0"));
  EXPECT_EQ(b.Write({M(j::CAN, "000007DF 020100")}), "1 ok");
  EXPECT_TRUE(told());
  // Two answers arrived but left a single token, so whoever takes it must read until the queue is
  // empty.
  EXPECT_FALSE(told());  // one token, taken
  EXPECT_EQ(b.Read().size(), 2u);
  // A write that fails part way still tells of the loopback copy before it.
  ASSERT_TRUE(b.Config({{j::LOOPBACK, 1}}));
  // 123 is outside the pass filter, yet its loopback copy is delivered: the copies do not go
  // through the filters. The car gives no answer to this identifier, so one message is all there
  // is to read.
  EXPECT_EQ(b.Write({M(j::CAN, "00000123 023E00"), M(j::CAN, "0007E0")}), "1 0A mensaje sin direccion");
  EXPECT_TRUE(told());
  EXPECT_EQ(b.Read().size(), 1u);
  ASSERT_TRUE(b.Config({{j::LOOPBACK, 0}}));

  // A new periodic message is due at once; once sent, one interval later.
  auto id = b.d.StartPeriodic(b.ch, M(j::CAN, "000007E0 023E00"), 500);
  ASSERT_TRUE(id);
  // Nothing has been received yet; the signal is there so that the server reads, and that read
  // sends the message.
  EXPECT_TRUE(told());
  auto due = b.d.NextDue();
  ASSERT_TRUE(due);
  EXPECT_LE(*due, 1ms);
  std::this_thread::sleep_for(*due);
  EXPECT_EQ(b.Read().size(), 1u);
  due = b.d.NextDue();
  ASSERT_TRUE(due);
  // The time left is counted from the send, so it starts near 500 ms and shrinks. The lower bound
  // allows for a slow machine.
  EXPECT_GT(*due, 400ms);
  EXPECT_LE(*due, 500ms);
  ASSERT_TRUE(b.d.StopPeriodic(b.ch, *id));
  EXPECT_FALSE(b.d.NextDue());
}

TEST(SimJ2534, AtMostTenPeriodicMessages) {
  Bench b(j::CAN);
  std::vector<std::uint32_t> ids;
  // No read happens in this test, so none of these messages is sent; only the limit is exercised.
  for (int i = 0; i < 10; ++i) {
    auto id = b.d.StartPeriodic(b.ch, M(j::CAN, "000007E0 023E00"), 2000);
    ASSERT_TRUE(id) << i;
    ids.push_back(*id);
  }
  EXPECT_EQ(Outcome(b.d.StartPeriodic(b.ch, M(j::CAN, "000007E0 023E00"), 2000)),
            "0C el canal ya tiene 10 mensajes periodicos");
  // Stopping any one of them frees its place, not just the newest.
  ASSERT_TRUE(b.d.StopPeriodic(b.ch, ids[3]));
  EXPECT_TRUE(b.d.StartPeriodic(b.ch, M(j::CAN, "000007E0 023E00"), 2000));
  // A new channel starts with none.
  ASSERT_TRUE(b.d.Disconnect(b.ch));
  auto ch = b.d.Connect(1, j::CAN, 0, 500000);
  ASSERT_TRUE(ch);
  EXPECT_TRUE(b.d.StartPeriodic(*ch, M(j::CAN, "000007E0 023E00"), 2000));
}

TEST(SimJ2534, Ioctls) {
  Bench b(j::CAN);
  // READ_VBATT takes the device ID, while GET_CONFIG and the rest below take the channel ID. Both
  // are 1 on this bench, so the wrong IDs 2 and 9 are what tell them apart.
  EXPECT_EQ(b.d.Ioctl(1, j::READ_VBATT, {}).value().Value, 12400u);
  EXPECT_EQ(Outcome(b.d.Ioctl(2, j::READ_VBATT, {})), "1A ");
  EXPECT_EQ(b.d.Ioctl(1, j::READ_PROG_VOLTAGE, {}).value().Value, 0u);
  EXPECT_EQ(Outcome(b.d.Ioctl(9, j::GET_CONFIG, {})), "02 canal 9 no existe");
  EXPECT_EQ(Outcome(b.d.Ioctl(b.ch, j::FIVE_BAUD_INIT, {})), "01 el carro de practica no tiene esa funcion");
  EXPECT_EQ(Outcome(b.d.Ioctl(b.ch, j::SW_CAN_HS, {})), "01 el carro de practica no tiene esa funcion");
  // These are accepted without input and report success, unlike the functions refused above.
  for (auto io : {j::CLEAR_TX_BUFFER, j::CLEAR_FUNCT_MSG_LOOKUP_TABLE, j::ADD_TO_FUNCT_MSG_LOOKUP_TABLE,
                  j::DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE}) {
    EXPECT_EQ(Outcome(b.d.Ioctl(b.ch, io, {})), "ok") << io;
  }

  // SET_CONFIG stops at a speed the car does not run; what came before stays.
  auto st = b.Config({{j::P1_MAX, 20}, {j::DATA_RATE, 250000}, {j::LOOPBACK, 1}});
  EXPECT_EQ(Outcome(st), "19 el carro de practica solo va a 500000");
  ASSERT_TRUE(b.Config({{j::DATA_RATE, 500000}}));
  IoctlIn in;
  // The values passed in are ignored and overwritten. P1_MAX reads 20 because it came before the
  // refused speed, LOOPBACK reads 0 because it came after, and ISO15765_BS was not set and reads
  // 0.
  in.Params = {{j::DATA_RATE, 0}, {j::LOOPBACK, 7}, {j::P1_MAX, 0}, {j::ISO15765_BS, 9}};
  auto got = b.d.Ioctl(b.ch, j::GET_CONFIG, in).value().Params;
  EXPECT_EQ(got, (std::vector<Param>{
                     {j::DATA_RATE, 500000}, {j::LOOPBACK, 0}, {j::P1_MAX, 20}, {j::ISO15765_BS, 0}}));

  SimJ2534 closed;
  EXPECT_EQ(Outcome(closed.Ioctl(1, j::READ_VBATT, {})), "1A ");
}

TEST(SimJ2534, VoltsRoundHalfUp) {
  auto car = PracticeCar();
  // 12.4375 is 199/16, so the product with 1000 is a true half and not a rounding artefact.
  // Cutting it off would give 12437.
  car->Voltage = 12.4375;  // 12437.5 mV, exact in binary
  SimJ2534 d(car);
  ASSERT_TRUE(d.Open());
  EXPECT_EQ(d.Ioctl(1, j::READ_VBATT, {}).value().Value, 12438u);
}

TEST(SimJ2534, WrongSpeedHearsNothing) {
  Bench b(j::CAN, 250000);
  ASSERT_TRUE(b.Filter(j::PASS_FILTER, "00000000", "00000000"));
  // Connecting and writing succeed at the wrong speed, as the filter admits everything; the only
  // sign of the mismatch is silence.
  EXPECT_EQ(b.Write({M(j::CAN, "000007DF 020100")}), "1 ok");
  EXPECT_TRUE(b.Read().empty());
}

TEST(SimJ2534, ExtendedChannel) {
  auto car = PracticeCar();
  // The car now uses 29-bit identifiers, so the channel needs the matching connect flag.
  car->Ext = true;
  SimJ2534 d(car);
  ASSERT_TRUE(d.Open());
  auto ch = d.Connect(1, j::ISO15765, j::CAN_29BIT_ID, 500000).value();
  ASSERT_TRUE(d.StartFilter(ch, j::FLOW_CONTROL_FILTER, M(j::ISO15765, "FFFFFFFF"),
                            M(j::ISO15765, "18DAF1E0"), M(j::ISO15765, "18DAE0F1")));
  std::uint32_t sent = 0;
  ASSERT_TRUE(d.Write(ch, {M(j::ISO15765, "18DB33F1 0902")}, 0, &sent));
  auto got = d.Read(ch, 10).value();
  ASSERT_EQ(got.size(), 1u);
  // Fourteen hex digits cover the four identifier bytes and 49 02 01; the VIN behind them is
  // checked in the 11-bit test.
  EXPECT_EQ(base::HexEncode(got[0].Data).substr(0, 14), "18daf1e0490201");
  // The last frame sent is the device's flow control, which must be 29-bit as well.
  EXPECT_TRUE(car->Sent.back().Ext);
}

TEST(SimJ2534, GoneCar) {
  auto car = PracticeCar();
  car->Gone = true;
  SimJ2534 d(car);
  EXPECT_EQ(Outcome(d.Open()), "08 el escaner no esta conectado");
  car->Gone = false;
  // The failed Open left the device closed, otherwise this would be refused as already open.
  ASSERT_TRUE(d.Open());
  car->Gone = true;
  const std::string text = "device not connected: the VCI stopped answering";
  // Connect reports 07 for a car that has gone, whereas Write, Read and Ioctl report 08 with the
  // same text.
  EXPECT_EQ(Outcome(d.Connect(1, j::CAN, 0, 500000)), "07 " + text);
  car->Gone = false;
  auto ch = d.Connect(1, j::CAN, 0, 500000).value();
  car->Gone = true;
  std::uint32_t sent = 9;
  EXPECT_EQ(Outcome(d.Write(ch, {M(j::CAN, "000007DF 020100")}, 0, &sent)), "08 " + text);
  // The count is set to 0 on failure too, replacing the caller's 9.
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(Outcome(d.Read(ch, 10)), "08 " + text);
  EXPECT_EQ(Outcome(d.Ioctl(1, j::READ_VBATT, {})), "08 " + text);
  // Disconnect and Close must work without the car, so that a client can still release the device.
  EXPECT_TRUE(d.Disconnect(ch));
  EXPECT_TRUE(d.Close(1));
}

}  // namespace
}  // namespace vantrel::vci
