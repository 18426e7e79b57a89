/*
 * Tests the protocol from both ends. The Served fixture runs Serve on its own thread over a pipe
 * and compares raw reply bytes, while ServeEnds feeds it a finished input and checks how it ends.
 * The Client tests talk either to a running Serve or to replies queued in the pipe beforehand.
 * Since frames are compared with literal bytes, a mistake made alike in encoding and decoding
 * still shows.
 */
#include "passthru/passthru.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/codec.h"
#include "base/pipe.h"
#include "vci/simcar.h"

namespace vantrel::passthru {
namespace {

using namespace std::chrono_literals;
using base::Bytes;

// Spaces may group the fields of a frame; they are removed before decoding. Pass valid hex only,
// as the result is taken without a check.
Bytes Hex(std::string s) {
  std::erase(s, ' ');
  return base::HexDecode(s).value();
}

// Joins a hex head to generated data, or several frames to one stream.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A frame on the wire: length, op, payload.
Bytes Wire(std::uint8_t op, const Bytes& payload) {
  // Built here without the implementation's own writeFrame, so a framing mistake there is not
  // copied into the expected bytes.
  Bytes out;
  base::Writer w(out);
  w.U32(static_cast<std::uint32_t>(payload.size() + 1));
  w.U8(op);
  w.Raw(payload);
  return out;
}

// Records Close so that the tests can see Serve release the bus.
class WatchedBus : public vci::Bus {
 public:
  explicit WatchedBus(vci::SimCarPtr car) : car(std::move(car)) {}
  void Close() override {
    ++closes;
    car->Close();
  }
  base::Status Connect(bool ext, int baud) override { return car->Connect(ext, baud); }
  base::Status Disconnect() override { return car->Disconnect(); }
  base::Status Flush() override { return car->Flush(); }
  vci::Time Now() override { return car->Now(); }
  base::Result<std::optional<vci::Frame>> Recv(vci::Duration t) override { return car->Recv(t); }
  base::Status Send(const vci::Frame& f) override { return car->Send(f); }
  base::Result<double> Volts() override { return car->Volts(); }

  vci::SimCarPtr car;
  // Atomic because under Served the server thread calls Close while the test body reads the count.
  std::atomic<int> closes{0};
};

// A practice car served on one end of a pipe; the test holds the other.
class Served : public testing::Test {
 protected:
  void SetUp() override {
    auto [near, far] = base::Pipe();
    peer = near;
    server = far;
    // The async policy forces a real thread. With a deferred start nothing would serve the pipe,
    // and the first exchange would wait for a reply that never comes.
    result = std::async(std::launch::async, [this] { return Serve(*server, bus); });
  }
  void TearDown() override {
    (void)peer->Close();
    // The close above ends Serve's pending read, so this wait can finish. The future is no longer
    // valid once Ended has taken its result, and waiting on it then would be undefined.
    if (result.valid()) result.wait();
  }

  // Writes raw bytes and reads one reply frame as "op payload" in hex.
  std::string Exchange(const Bytes& raw) {
    EXPECT_TRUE(base::WriteAll(*peer, raw));
    return ReadReply();
  }
  // A read error comes back in angle brackets, which hex never contains, so it shows up as a
  // mismatch in the comparison.
  std::string ReadReply() {
    std::uint8_t hdr[4];
    if (auto st = base::ReadFull(*peer, hdr); !st) return "<" + st.error().Text() + ">";
    Bytes body(base::GetU32(hdr));
    if (auto st = base::ReadFull(*peer, body); !st) return "<" + st.error().Text() + ">";
    return base::HexEncode(std::span(body).first(1)) + " " + base::HexEncode(std::span(body).subspan(1));
  }
  // Serve's result; waits for it to end.
  std::string Ended() {
    // The limit turns a Serve that never ends into a failed comparison. get() empties the future,
    // so do not call this again after it has returned a result.
    if (result.wait_for(5s) != std::future_status::ready) return "<still serving>";
    auto st = result.get();
    return st ? "ok" : st.error().Text();
  }

  // Declared before bus, which is built from it. Tests use it directly to set Gone and to count
  // what was sent.
  vci::SimCarPtr car = vci::PracticeCar();
  WatchedBus bus{car};
  base::StreamPtr peer, server;
  // Keep this last: members are destroyed in reverse order, and a future from std::async waits in
  // its destructor, while the bus and streams still exist.
  std::future<base::Status> result;
};

TEST_F(Served, Replies) {
  struct Case {
    const char* name;
    Bytes request;
    std::string reply;
  };
  // The cases share one car and run in order, so they cannot be shuffled: the first recv finds
  // nothing, and the send after it brings the two answers, from 7E8 and 7E9, that the next two
  // recvs read. Length 0x41 is 65, one over the limit. 0x3070 is 12400 millivolts. The longest
  // frame has 65535 payload bytes plus the op, exactly 65536, and Disconnect ignores its payload.
  const Case cases[] = {
      {"connect", Wire(0x01, Hex("00 00 07 A1 20")), "81 00"},
      {"recv nothing", Wire(0x04, Hex("00 00 00 0A")), "84 0000"},
      {"send", Wire(0x03, Hex("00 000007DF 08 0201000000000000")), "83 00"},
      {"recv frame", Wire(0x04, Hex("00 00 00 0A")), "84 000100000007e808064100be3fa81300"},
      {"recv second", Wire(0x04, Hex("00 00 00 0A")), "84 000100000007e9080641009818800100"},
      {"send bytes after the data are ignored", Wire(0x03, Hex("00 000007DF 02 3E00 FFFF")), "83 00"},
      {"send too long", Wire(0x03, Hex("00 000007DF 41") + Bytes(65, 0)),
       "83 01" + base::HexEncode(base::AsBytes("passthru: bad send length"))},
      {"send data missing", Wire(0x03, Hex("00 000007DF 08 0201")),
       "83 01" + base::HexEncode(base::AsBytes("passthru: bad send length"))},
      {"send short", Wire(0x03, Hex("00 000007DF")),
       "83 01" + base::HexEncode(base::AsBytes("passthru: short send"))},
      {"volts", Wire(0x05, {}), "85 0000003070"},
      {"flush", Wire(0x06, {}), "86 00"},
      {"disconnect", Wire(0x02, {}), "82 00"},
      {"longest frame", Wire(0x02, Bytes(65535, 0xEE)), "82 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(Exchange(c.request), c.reply) << c.name;
  // The malformed sends never reached the car.
  EXPECT_EQ(car->Sent.size(), 2u);
}

// The reason survives differently by op: Connect and Send answer status 2 with the text, Recv
// status 2 with a zero flag, and Volts only status 1 with four zero bytes.
TEST_F(Served, GoneCarRepliesStatusTwo) {
  car->Gone = true;
  EXPECT_EQ(Exchange(Wire(0x01, Hex("00 00 07 A1 20"))),
            "81 02" + base::HexEncode(base::AsBytes("device not connected: the VCI stopped answering")));
  EXPECT_EQ(Exchange(Wire(0x04, Hex("00000000"))), "84 0200");
  EXPECT_EQ(Exchange(Wire(0x05, {})), "85 0100000000");
  EXPECT_EQ(Exchange(Wire(0x03, Hex("00 000007DF 01 00"))),
            "83 02" + base::HexEncode(base::AsBytes("device not connected: the VCI stopped answering")));
}

TEST_F(Served, CleanEndClosesTheBus) {
  EXPECT_EQ(Exchange(Wire(0x01, Hex("00 00 07 A1 20"))), "81 00");
  ASSERT_TRUE(peer->Close());
  // Waiting for the result first makes the count below final, since Serve closes the bus before it
  // returns.
  EXPECT_EQ(Ended(), "ok");
  EXPECT_EQ(bus.closes, 1);
}

// raw is the whole input Serve gets; error is the text it must end with, or "ok" for success.
struct FatalCase {
  const char* name;
  Bytes raw;
  std::string error;
};

class ServeEnds : public testing::TestWithParam<FatalCase> {};

// One thread writes the input and then runs Serve, so the whole input has to fit in the pipe.
// CloseWrite ends the input, so that Serve returns instead of waiting for more.
TEST_P(ServeEnds, WithError) {
  auto [near, far] = base::Pipe(1 << 20);
  WatchedBus bus(vci::PracticeCar());
  ASSERT_TRUE(base::WriteAll(*near, GetParam().raw));
  ASSERT_TRUE(near->CloseWrite());
  auto st = Serve(*far, bus);
  EXPECT_EQ(st ? "ok" : st.error().Text(), GetParam().error);
  EXPECT_EQ(bus.closes, 1);
}

// 00010001 is 65537, one above the largest length. The cases with length 6 differ in where the
// input stops: after two of the six body bytes it is an unexpected end, but with no body byte at
// all the second read sees a plain end, which Serve counts as success.
INSTANTIATE_TEST_SUITE_P(
    Passthru, ServeEnds,
    testing::Values(FatalCase{"LengthZero", Hex("00000000"), "passthru: bad frame length 0"},
                    FatalCase{"LengthTooLong", Hex("00010001 02"), "passthru: bad frame length 65537"},
                    FatalCase{"ShortConnect", Wire(0x01, Hex("00 0007A1")), "passthru: short connect"},
                    FatalCase{"ShortRecv", Wire(0x04, Hex("000000")), "passthru: short recv"},
                    FatalCase{"UnknownOp", Wire(0x07, {}), "passthru: unknown op 0x07"},
                    FatalCase{"ReplyOpAsRequest", Wire(0x81, Hex("00")), "passthru: unknown op 0x81"},
                    FatalCase{"EndInsideLength", Hex("0000"), "unexpected EOF"},
                    FatalCase{"EndInsideBody", Hex("00000006 01 00"), "unexpected EOF"},
                    FatalCase{"EndAfterLength", Hex("00000006"), "ok"},
                    FatalCase{"EndBetweenFrames", Wire(0x06, {}), "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Client, OnPracticeCar) {
  auto [near, far] = base::Pipe();
  auto car = vci::PracticeCar();
  // Declared after car and joined in its destructor, so the car outlives Serve's use of it.
  std::jthread server([&, far = far] { EXPECT_TRUE(Serve(*far, *car)); });
  Client c = NewClient(near);

  ASSERT_TRUE(c.Connect(false, 500000));
  ASSERT_TRUE(c.Send(vci::Frame{0x7DF, false, Hex("02 09 02 00 00 00 00 00")}));
  auto first = c.Recv(10ms);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (vci::Frame{0x7E8, false, Hex("10 14 49 02 01 31 46 54")}));
  // The request's answer opened with 10 14, the first of several frames carrying 20 bytes. This 30
  // frame is the flow control that lets the rest come; Flush must then leave nothing for the next
  // Recv.
  ASSERT_TRUE(c.Send(vci::Frame{0x7E0, false, Hex("30 00 00 00 00 00 00 00")}));
  ASSERT_TRUE(c.Flush());
  auto none = c.Recv(20ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_DOUBLE_EQ(c.Volts().value(), 12.4);
  // The timeout travelled in whole milliseconds.
  auto before = car->Now();
  // 2900 microseconds are cut to 2 ms, not rounded to 3, and the car's clock moves by the timeout
  // it was given.
  ASSERT_TRUE(c.Recv(std::chrono::microseconds(2900)));
  EXPECT_EQ(car->Now() - before, 2ms);
  ASSERT_TRUE(c.Disconnect());

  // Refused before anything is written, so requests and replies stay in step for the calls below.
  auto tooLong = c.Send(vci::Frame{0x7DF, false, Bytes(65, 0)});
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text(), "passthru: bad send length");

  car->Gone = true;
  auto gone = c.Connect(false, 500000);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), vci::ErrVCIGone));
  EXPECT_TRUE(base::Is(c.Recv(1ms).error(), vci::ErrVCIGone));
  // The voltage reply has no room for the reason.
  EXPECT_EQ(c.Volts().error().Text(), "passthru: operation failed");
  // Disconnect and Flush report only stream and op errors.
  EXPECT_TRUE(c.Disconnect());
  EXPECT_TRUE(c.Flush());
  // Ends Serve's read; without it the join at the end of the scope would wait forever.
  ASSERT_TRUE(near->Close());
}

// The client against scripted replies: each case queues one reply frame.
TEST(Client, ReadsReplies) {
  struct Case {
    const char* name;
    std::uint8_t op;
    Bytes reply;
    std::string want;
  };
  // op is that of the reply: 0x81 answers Connect, 0x84 Recv and 0x85 Volts. The start of a name
  // picks the call made below, and a name with neither "connect" nor "recv" runs Volts. In the ext
  // case the length is 2, so the trailing FF is ignored; 0x30C0 is 12480, read as 12.480 V.
  const Case cases[] = {
      {"connect refused with text", 0x81, Hex("01") + Bytes{'n', 'o'}, "no"},
      {"connect refused without text", 0x81, Hex("01"), "passthru: operation failed"},
      {"connect empty reply", 0x81, {}, "passthru: operation failed"},
      {"connect wrong op", 0x84, Hex("00"), "passthru: reply op 0x84 for request 0x01"},
      {"recv failed", 0x84, Hex("01 00"), "passthru: operation failed"},
      {"recv gone", 0x84, Hex("02 00"), "the VCI stopped answering"},
      {"recv nothing short", 0x84, Hex("00"), "none"},
      {"recv nothing", 0x84, Hex("00 00"), "none"},
      {"recv short", 0x84, Hex("00 01 00 000007E8"), "passthru: short recv reply"},
      {"recv overrun", 0x84, Hex("00 01 00 000007E8 03 0102"), "passthru: recv data overrun"},
      {"recv ext frame", 0x84, Hex("00 01 01 18DAF1E0 02 0102 FF"), "18DAF1E0 ext 0102"},
      {"volts failed", 0x85, Hex("01 00000000"), "passthru: operation failed"},
      {"volts short", 0x85, Hex("00 0030"), "0.000"},
      {"volts", 0x85, Hex("00 000030C0"), "12.480"},
  };
  for (const auto& c : cases) {
    auto [near, far] = base::Pipe();
    // With the reply already queued no server thread is needed; the client's request simply stays
    // unread in the pipe.
    ASSERT_TRUE(base::WriteAll(*far, Wire(c.op, c.reply)));
    Client cl(near);
    std::string got;
    if (std::string(c.name).starts_with("connect")) {
      auto st = cl.Connect(false, 500000);
      got = st ? "ok" : st.error().Text();
    } else if (std::string(c.name).starts_with("recv")) {
      auto r = cl.Recv(1ms);
      if (!r) {
        got = r.error().Text();
      } else if (!*r) {
        got = "none";
      } else {
        got = fmt::format("{:X}{} {}", (*r)->ID, (*r)->Ext ? " ext" : "", base::HexEncode((*r)->Data));
      }
    } else {
      auto v = cl.Volts();
      got = v ? fmt::format("{:.3f}", *v) : v.error().Text();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Client, RequestBytes) {
  auto [near, far] = base::Pipe();
  Client cl(near);
  // Queue the replies first so that every call finds its answer.
  for (std::uint8_t op : {0x81, 0x83, 0x84, 0x82, 0x86}) ASSERT_TRUE(base::WriteAll(*far, Wire(op, {0})));
  ASSERT_TRUE(cl.Connect(true, 250000));
  ASSERT_TRUE(cl.Send(vci::Frame{0x18DA10F1, true, Hex("02 10 03")}));
  // The queued reply is a lone status byte, which Recv takes as success without a frame.
  ASSERT_TRUE(cl.Recv(std::chrono::milliseconds(1500)));
  ASSERT_TRUE(cl.Disconnect());
  ASSERT_TRUE(cl.Flush());
  // 0003D090 is 250000 baud and 000005DC is 1500 ms. Disconnect and Flush have no payload, so
  // their length field is 1.
  Bytes want = Wire(0x01, Hex("01 0003D090")) + Wire(0x03, Hex("01 18DA10F1 03 021003")) +
               Wire(0x04, Hex("000005DC")) + Wire(0x02, {}) + Wire(0x06, {});
  Bytes got(want.size());
  ASSERT_TRUE(base::ReadFull(*far, got));
  EXPECT_EQ(base::HexEncode(got), base::HexEncode(want));
}

}  // namespace
}  // namespace vantrel::passthru
