#include "wsconn/wsconn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/testing/websocket_testserver.h"

namespace vantrel::wsconn {
namespace {

using namespace std::chrono_literals;
using net::testing::WsServer;
using net::testing::WsSession;

TEST(RoomURL, BuiltFromTheRelayURL) {
  struct Case {
    const char* relay;
    const char* room;
    const char* role;
    // The query comes back sorted by key, and a role already in the relay URL is replaced:
    // a=1&role=Q joined as R gives a=1&role=R.
    const char* want;
  } cases[] = {
      {"https://relay.example/base/", "r1", "I", "wss://relay.example/base/room/r1?role=I"},
      {"http://h/x?a=1&role=Q", "abc", "R", "ws://h/x/room/abc?a=1&role=R"},
      {"ws://h:81", "r", "I", "ws://h:81/room/r?role=I"},
      {"tcp://h//", "r", "R", "tcp://h/room/r?role=R"},
      {"wss://h/p///?z=2&b=1", "r", "R", "wss://h/p/room/r?b=1&role=R&z=2"},
      // The room is a path segment: '/', '?' and spaces are escaped, and
      // the '%' of that escaping is escaped once more when written out.
      {"ws://h", "a/b c?d", "I", "ws://h/room/a%252Fb%2520c%253Fd?role=I"},
      {"ws://h/a%20b", "r", "I", "ws://h/a%20b/room/r?role=I"},
  };
  for (const auto& tc : cases) {
    auto u = RoomURL(tc.relay, tc.room, tc.role);
    ASSERT_TRUE(u) << tc.relay << ": " << u.error().Text();
    EXPECT_EQ(*u, tc.want) << tc.relay;
  }
}

// The first four rows fail while the address is built. The last has a valid address and fails at
// connecting, which relies on nothing listening on port 1.
TEST(Dial, RefusesBadArgumentsBeforeDialling) {
  struct Case {
    const char* url;
    const char* role;
    // Just the start is compared, because the text after it comes from the URL parser or the
    // failed connection.
    const char* prefix;
  } cases[] = {
      {"ws://127.0.0.1:1", "i", "wsconn: role must be I or R"},
      {"ws://127.0.0.1:1", "IR", "wsconn: role must be I or R"},
      {"ws://127.0.0.1:1", "", "wsconn: role must be I or R"},
      {"ws://h/%zz", "I", "wsconn: bad relay url: "},
      {"ws://127.0.0.1:1", "I", "wsconn: dial: websocket: dial "},
  };
  for (const auto& tc : cases) {
    auto s = Dial(base::Context::WithTimeout(base::Context::Background(), 5s), tc.url, "room", tc.role);
    ASSERT_FALSE(s) << tc.url;
    EXPECT_TRUE(s.error().Text().starts_with(tc.prefix)) << s.error().Text();
  }
}

// A relay stand-in whose first message is chosen by each case; it reports
// the request target and the close the client sent.
struct FakeRelay {
  // A promise can be set once, so a FakeRelay serves a single connection and each case makes its
  // own.
  std::promise<std::string> target;
  std::promise<std::optional<std::pair<std::uint16_t, std::string>>> close;
  // Declared last and so destroyed first, before the promises its handler reaches through this.
  std::unique_ptr<WsServer> srv;

  explicit FakeRelay(std::function<void(WsSession&)> first) {
    auto s = WsServer::Start([this, first](WsSession& ws) {
      // Reported before the first message, so the target is known even when Dial then fails.
      target.set_value(ws.Target());
      if (first) first(ws);
      // Echo binary messages until the client closes.
      for (;;) {
        auto m = ws.Receive();
        if (!m) break;
        if (!ws.Send(m->type, m->data)) break;
      }
      close.set_value(ws.ClientClose());
    });
    // ASSERT_TRUE cannot be used in a constructor because it returns from the function. A failed
    // start leaves srv null, which the tests check before using it.
    EXPECT_TRUE(s);
    if (s) srv = std::move(*s);
  }
};

TEST(Dial, WaitsForReady) {
  struct Case {
    const char* name;
    std::function<void(WsSession&)> first;
    const char* want;  // nullptr: paired
    // The close code and reason the relay must receive; the paired row does not check them.
    std::uint16_t code;
    const char* reason;
  } cases[] = {
      {"ready", [](WsSession& s) { (void)s.SendText(R"({"other":1,"type":"ready"})"); }, nullptr, 0, ""},
      {"binary first",
       [](WsSession& s) { (void)s.Send(net::WsType::kBinary, base::AsBytes(R"({"type":"ready"})")); },
       "wsconn: relay did not send ready", net::kWsProtocolError, "unexpected message"},
      {"wait", [](WsSession& s) { (void)s.SendText(R"({"type":"wait"})"); },
       "wsconn: relay did not send ready", net::kWsProtocolError, "unexpected message"},
      {"not json", [](WsSession& s) { (void)s.SendText("ready"); }, "wsconn: relay did not send ready",
       net::kWsProtocolError, "unexpected message"},
      {"array", [](WsSession& s) { (void)s.SendText(R"(["ready"])"); }, "wsconn: relay did not send ready",
       net::kWsProtocolError, "unexpected message"},
      {"huge", [](WsSession& s) { (void)s.SendText(std::string(100000, ' ')); },
       "wsconn: relay did not send ready", net::kWsProtocolError, "unexpected message"},
      {"silent", nullptr, "wsconn: did not pair: context deadline exceeded", net::kWsPolicyViolation,
       "no pairing"},
  };
  // The huge row sends 100000 bytes against a limit of 65536, so the read itself fails, yet Dial
  // reports it as a wrong message and not as a failed pairing.
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeRelay relay(tc.first);
    ASSERT_TRUE(relay.srv);
    // The caller's 10 s outlasts the 200 ms pair time-out, so the silent row ends by the latter.
    auto s = Dial(base::Context::WithTimeout(base::Context::Background(), 10s), relay.srv->URL() + "/x?a=1",
                  "abc", "R", Options{.pair_timeout = 200ms});
    auto target = relay.target.get_future();
    ASSERT_EQ(target.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(target.get(), "/x/room/abc?a=1&role=R");
    if (!tc.want) {
      ASSERT_TRUE(s) << s.error().Text();
      // The paired stream carries bytes both ways, past the pair time-out.
      std::this_thread::sleep_for(250ms);
      // By now 250 ms have passed, so this fails if the 200 ms limit still governed the stream.
      ASSERT_TRUE(base::WriteAll(**s, "ping"));
      std::uint8_t b[4];
      ASSERT_TRUE(base::ReadFull(**s, b));
      EXPECT_EQ(base::AsString(b), "ping");
      ASSERT_TRUE((*s)->Close());
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), tc.want);
    auto close = relay.close.get_future();
    // The report comes after the echo loop has seen the connection end, which may be later than
    // Dial's return.
    ASSERT_EQ(close.wait_for(5s), std::future_status::ready);
    auto c = close.get();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->first, tc.code);
    EXPECT_EQ(c->second, tc.reason);
  }
}

TEST(Dial, CallersContextEndsTheWait) {
  FakeRelay relay(nullptr);
  ASSERT_TRUE(relay.srv);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Declared after ctx, so its destructor joins the thread before the captured ctx goes away.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  // The default pair time-out of 65 s applies and the relay stays silent, so the cancel at about
  // 100 ms is what ends the wait.
  auto s = Dial(ctx, relay.srv->URL(), "abc", "I");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "wsconn: did not pair: context canceled");
  // The prefix Dial adds must keep the cause, so that callers can test for cancellation without
  // comparing text.
  EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace vantrel::wsconn
