/*
 * Runs Dial against a real relay server started in the test process on loopback, with the same
 * checks for TCP and WebSocket addresses. Dial returns only once the peer has joined, so a pair is
 * made by dialing both roles at the same time. The other tests cover the ways a dial ends without
 * a pair: a taken role, a time-out, a cancelled context, a refused connection and a bad room name.
 */
#include "transport/transport.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/tcp.h"
#include "server.h"

namespace vantrel::transport {
namespace {

using namespace std::chrono_literals;

// Replaces both addresses in the given options. Port 0 lets the system pick free ports, which
// callers read back with TcpAddr and WsAddr. Returns null if the server did not start.
std::unique_ptr<relaysrv::Server> StartRelay(relaysrv::Options o = {}) {
  o.tcp_addr = "127.0.0.1:0";
  o.ws_addr = "127.0.0.1:0";
  auto s = relaysrv::Server::Start(o);
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  return s ? std::move(*s) : nullptr;
}

// The 20 s limit is below Dial's default pair time-out of 65 s, so a pairing that hangs ends here
// first.
base::ContextPtr Ctx() { return base::Context::WithTimeout(base::Context::Background(), 20s); }

// Dials both roles of `room` at once; both must pair.
std::pair<base::StreamPtr, base::StreamPtr> PairUp(const std::string& addr_i, const std::string& addr_r,
                                                   const std::string& room) {
  // launch::async is needed: a deferred call would start only at r.get(), after the 'I' dial had
  // waited in vain for its peer.
  auto r = std::async(std::launch::async, [&] { return Dial(Ctx(), addr_r, room, 'R'); });
  auto i = Dial(Ctx(), addr_i, room, 'I');
  auto rr = r.get();
  EXPECT_TRUE(i) << (i ? "" : i.error().Text());
  EXPECT_TRUE(rr) << (rr ? "" : rr.error().Text());
  // Gives two null streams if either side failed, so callers check both before use.
  if (!i || !rr) return {};
  return {*i, *rr};
}

// Both sides write before either reads, so bytes are under way in both directions at once. The
// texts differ, so a side that got its own bytes back would fail.
void Exchange(base::Stream& a, base::Stream& b) {
  ASSERT_TRUE(base::WriteAll(a, "from a"));
  ASSERT_TRUE(base::WriteAll(b, "from b!"));
  std::uint8_t x[7], y[6];
  ASSERT_TRUE(base::ReadFull(b, y));
  ASSERT_TRUE(base::ReadFull(a, x));
  EXPECT_EQ(base::AsString(y), "from a");
  EXPECT_EQ(base::AsString(x), "from b!");
}

TEST(Dial, TheAddressChoosesTheKindOfRoom) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  struct Case {
    std::string addr;
  } cases[] = {
      {relay->TcpAddr()},
      {"ws://" + relay->WsAddr()},
      {"http://" + relay->WsAddr() + "/base/"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr);
    auto [i, r] = PairUp(tc.addr, tc.addr, "room-" + std::to_string(n++));
    ASSERT_TRUE(i && r);
    Exchange(*i, *r);
    (void)i->Close();
    (void)r->Close();
  }
  EXPECT_TRUE(IsWebSocketAddr("foo://x"));
  EXPECT_FALSE(IsWebSocketAddr("127.0.0.1:80"));
}

TEST(Dial, ATakenRoleIsRefused) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  for (const std::string& addr : {relay->TcpAddr(), "ws://" + relay->WsAddr()}) {
    SCOPED_TRACE(addr);
    // The address is part of the name, so the two rounds on the one relay do not share a room.
    std::string room = "busy " + addr;
    auto [i, r] = PairUp(addr, addr, room);
    ASSERT_TRUE(i && r);
    auto again = Dial(Ctx(), addr, room, 'I');
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().Text().find("room is busy"), std::string::npos) << again.error().Text();
    // The pair is not disturbed.
    Exchange(*i, *r);
    (void)i->Close();
    (void)r->Close();
  }
}

TEST(Dial, NoPeer) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  // The two kinds report a missing peer with different error values, so code that handles both has
  // to check for both.
  struct Case {
    std::string addr;
    const char* prefix;
    const base::Error* is;
  } cases[] = {
      {relay->TcpAddr(), "relay: did not pair (", &base::ErrTimeout},
      {"ws://" + relay->WsAddr(), "wsconn: did not pair: ", &base::ErrDeadlineExceeded},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr);
    // The 200 ms run out long before the 20 s context, so the error comes from pair_timeout.
    auto s = Dial(Ctx(), tc.addr, "alone", 'R', Options{.pair_timeout = 200ms});
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Text().starts_with(tc.prefix)) << s.error().Text();
    EXPECT_TRUE(base::Is(s.error(), *tc.is)) << s.error().Text();
  }
}

TEST(Dial, CancellingTheContextEndsTheWaitForThePeer) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  for (const std::string& addr : {relay->TcpAddr(), "ws://" + relay->WsAddr()}) {
    SCOPED_TRACE(addr);
    auto ctx = base::Context::WithCancel(base::Context::Background());
    auto start = base::Clock::now();
    // Declared after ctx, which it uses by reference: the jthread joins in its destructor, before
    // ctx goes away, even when an assertion returns early.
    std::jthread canceller([&] {
      std::this_thread::sleep_for(100ms);
      ctx->Cancel();
    });
    auto s = Dial(ctx, addr, "waiting", 'I');
    ASSERT_FALSE(s);
    // Far below the default 65 s pair time-out, so only the cancellation can have ended the wait
    // this soon.
    EXPECT_LT(base::Clock::now() - start, 10s);
  }
}

TEST(Dial, ConnectErrorsComeBackAsTheyAre) {
  // Listening and closing again yields a port that was just free, so the dial should find no
  // listener there.
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = (*ln)->Addr();
  (*ln)->Close();
  ln->reset();
  auto s = Dial(Ctx(), addr, "r", 'I');
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("dial tcp " + addr)) << s.error().Text();
  // Join's own checks surface through Dial.
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  // One byte over the limit of 64.
  auto bad = Dial(Ctx(), relay->TcpAddr(), std::string(65, 'r'), 'I');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "relay: room must be 1..64 bytes");
}

}  // namespace
}  // namespace vantrel::transport
