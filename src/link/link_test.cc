/*
 * Exercises a link from configuration to its end, against a relay server run in this process or
 * against scripted peers on in-memory pipes. The relay tests build two ends with Identity, Side
 * and MustNew, and the ends meet by using the same room name with opposite roles. The pipe tests
 * put a PipeDialer into Config.Redial, so no relay or key is involved and the peer can stay silent
 * or misbehave. The relay, the dialer and whatever the callbacks capture are declared before the
 * links, so the links are closed while these still exist. Waits on signals are capped at 20 s.
 */
#include "link/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/pipe.h"
#include "mux/mux.h"
#include "resilient/frame.h"
#include "securechan/identity.h"
#include "server.h"

namespace vantrel::link {
namespace {

using namespace std::chrono_literals;

// One end's key pair as plain byte vectors, the form Config takes.
struct Identity {
  Identity() {
    auto id = securechan::GenerateIdentity();
    EXPECT_TRUE(id);
    priv.assign(id->private_key.begin(), id->private_key.end());
    pub.assign(id->public_key.begin(), id->public_key.end());
  }
  base::Bytes priv, pub;
};

// Port 0 lets the system pick a free port, so callers must take the real address from TcpAddr().
// Any tcp_addr passed in is overwritten, and a failed start gives null.
std::unique_ptr<relaysrv::Server> StartRelay(relaysrv::Options o = {}) {
  o.tcp_addr = "127.0.0.1:0";
  auto s = relaysrv::Server::Start(o);
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  return s ? std::move(*s) : nullptr;
}

std::unique_ptr<Link> MustNew(Config c, base::ContextPtr ctx = base::Context::Background()) {
  auto l = Link::New(ctx, std::move(c));
  EXPECT_TRUE(l) << l.error().Text();
  return l ? std::move(*l) : nullptr;
}

// Pairs my private key with the other end's public key. The timings stay zero, which Link replaces
// with its defaults of 2 s, 60 s and 5 s.
Config Side(char role, const std::string& relay, const std::string& room, const Identity& me,
            const Identity& peer) {
  return {.Role = role, .RelayAddr = relay, .Room = room, .PrivateKey = me.priv, .PeerKey = peer.pub};
}

// Reads until the peer's end of stream. Any other error is appended in angle brackets, so a
// comparison with the expected text fails and shows the cause.
std::string ReadAll(base::Stream& s) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) return base::Is(n.error(), base::ErrEOF) ? out : out + "<" + n.error().Text() + ">";
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Every redial gets a pipe whose far end `peer` serves as it likes (one
// thread per redial, joined at the end).
struct PipeDialer {
  std::function<void(base::StreamPtr)> peer;
  std::mutex mu;
  std::vector<std::jthread> peers;
  std::vector<base::StreamPtr> ends;

  resilient::Redialer Fn() {
    // Captures this, so the dialer must outlive every link that uses it.
    return [this](const base::ContextPtr&) -> base::Result<base::StreamPtr> {
      auto [near, far] = base::Pipe(1 << 16);
      std::lock_guard lk(mu);
      // Kept so that the destructor can close the far ends, which is what ends the peers' read
      // loops.
      ends.push_back(far);
      peers.emplace_back([this, far] { peer(far); });
      return near;
    };
  }
  ~PipeDialer() {
    std::lock_guard lk(mu);
    for (auto& e : ends) (void)e->Close();
    // Joins the threads, so it must come after the closes: a peer still blocked in Read would
    // never finish.
    peers.clear();
  }
};

TEST(Link, BadConfigurationIsRefused) {
  // Each case breaks one rule only, since New reports the first it finds: role, then address, then
  // room. The 65-byte room is one over the limit.
  struct Case {
    Config cfg;
    std::string want;
  } cases[] = {
      {{.Role = 'X', .RelayAddr = "127.0.0.1:1", .Room = "r"}, "link: role must be I or R"},
      {{.Role = 0, .RelayAddr = "127.0.0.1:1", .Room = "r"}, "link: role must be I or R"},
      {{.Role = 'I', .Room = "r"}, "link: relay address is required"},
      {{.Role = 'R', .RelayAddr = "127.0.0.1:1", .Room = ""}, "link: room must be 1..64 bytes"},
      {{.Role = 'R', .RelayAddr = "127.0.0.1:1", .Room = std::string(65, 'a')},
       "link: room must be 1..64 bytes"},
  };
  for (auto& c : cases) {
    auto l = Link::New(base::Context::Background(), c.cfg);
    ASSERT_FALSE(l) << c.want;
    EXPECT_EQ(l.error().Text(), c.want);
  }
}

// Two ends through a relay of this process: the technician's streams reach
// the shop both ways, pings are answered and reported, and Close ends
// everything without an error.
TEST(Link, CarriesStreamsAndPingsThroughTheRelay) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Identity tech, shop;
  std::atomic<int> techPings{0};
  Config tc = Side('I', relay->TcpAddr(), "both-ways", tech, shop);
  tc.OnPing = [&](base::Duration rtt) {
    EXPECT_GT(rtt, base::Duration::zero());
    ++techPings;
  };
  tc.PingInterval = 20ms;
  auto shopLink = MustNew(Side('R', relay->TcpAddr(), "both-ways", shop, tech));
  auto techLink = MustNew(tc);
  ASSERT_TRUE(shopLink && techLink);

  std::jthread server([&] {
    auto s = shopLink->Accept();
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ((*s)->Service(), "echo");
    EXPECT_EQ(ReadAll(**s), "hola taller");
    EXPECT_TRUE(base::WriteAll(**s, "hola tecnico"));
    EXPECT_TRUE((*s)->CloseWrite());
  });
  auto s = techLink->Open("echo");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(base::WriteAll(**s, "hola taller"));
  // Ends only the sending direction. The shop reads to the end of the stream before it replies, so
  // without this both sides would wait for each other.
  ASSERT_TRUE((*s)->CloseWrite());
  EXPECT_EQ(ReadAll(**s), "hola tecnico");
  server.join();

  ASSERT_TRUE(techLink->Linked().Wait(20s));
  ASSERT_TRUE(shopLink->Linked().Wait(20s));
  // Safe to check right after Linked: the pinger stores the time and calls OnPing before it raises
  // that signal, so the counter is at least 1 as well.
  auto [rtt, at] = techLink->LastPing();
  EXPECT_GT(rtt, base::Duration::zero());
  EXPECT_NE(at, base::TimePoint{});
  EXPECT_GE(techPings.load(), 1);
  EXPECT_EQ(techLink->Drops().first, 0u);
  EXPECT_FALSE(techLink->Done().Fired());

  techLink->Close();
  EXPECT_TRUE(techLink->Done().Fired());
  EXPECT_TRUE(techLink->Err());
  auto after = techLink->Open("echo");
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), mux::ErrClosed));
  techLink->Close();  // idempotent
  shopLink->Close();
}

// The relay drops every pair soon after pairing: the ends redial, the
// drops are counted and announced, and the stream arrives whole.
TEST(Link, SurvivesRelayDrops) {
  relaysrv::Options o;
  o.drop_every = 150ms;
  auto relay = StartRelay(o);
  ASSERT_TRUE(relay);
  Identity tech, shop;
  auto shopLink = MustNew(Side('R', relay->TcpAddr(), "drops", shop, tech));
  auto techLink = MustNew(Side('I', relay->TcpAddr(), "drops", tech, shop));
  ASSERT_TRUE(shopLink && techLink);

  std::string sent(1 << 20, '\0');
  // i * 131 alone repeats every 256 bytes, and i / 977 shifts the pattern so that lost or repeated
  // blocks show. Byte 0 is 0, while byte 1024 is 1 (1024 * 131 is a multiple of 256, plus 1024 /
  // 977 = 1).
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 + i / 977);
  std::string got;
  std::jthread receiver([&] {
    auto s = shopLink->Accept();
    ASSERT_TRUE(s) << s.error().Text();
    got = ReadAll(**s);
  });
  auto s = techLink->Open("bulk");
  ASSERT_TRUE(s);
  // Across at least one drop.
  ASSERT_TRUE(base::WriteAll(**s, std::string_view(sent).substr(0, sent.size() / 2)));
  ASSERT_GE(base::WaitAny({&techLink->DropNotice()}, 20s), 0);
  ASSERT_TRUE(base::WriteAll(**s, std::string_view(sent).substr(sent.size() / 2)));
  ASSERT_TRUE((*s)->CloseWrite());
  // After the join, got can be read without a lock.
  receiver.join();
  // Compared inside EXPECT_TRUE so that a failure prints sizes, not a megabyte of data.
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
  EXPECT_GT(techLink->Drops().first, 0u);
  EXPECT_FALSE(techLink->Done().Fired());
  techLink->Close();
  shopLink->Close();
}

TEST(Link, ReportsRedialFailures) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Identity tech, shop, stranger;
  base::Signal refused;
  std::mutex mu;
  std::string why;
  // The shop pins the stranger's key while the technician presents its own, so the shop's
  // handshake is refused.
  Config sc = Side('R', relay->TcpAddr(), "wrong-key", shop, stranger);
  sc.OnRedialError = [&](const base::Error& e) {
    {
      std::lock_guard lk(mu);
      why = e.Text();
    }
    refused.Fire();
  };
  auto shopLink = MustNew(sc);
  auto techLink = MustNew(Side('I', relay->TcpAddr(), "wrong-key", tech, shop));
  ASSERT_TRUE(refused.Wait(20s));
  // Declared after the links and so released before they close. A redial callback waiting for this
  // mutex can then finish.
  std::lock_guard lk(mu);
  EXPECT_EQ(why, "securechan: peer identity does not match the pinned key");
}

// A peer that takes the link but never answers anything: once the give-up
// time has passed the link ends with ErrNoAnswer, and whoever waits on it
// learns so.
TEST(Link, GivesUpWithoutAnsweredPings) {
  PipeDialer d;
  d.peer = [](base::StreamPtr far) {
    std::uint8_t buf[4096];
    while (far->Read(buf)) {
    }
  };
  // A ping fails after about 50 ms and the next starts 10 ms later, so failures come near 50, 110,
  // 170 and 230 ms. The fourth is the first past 200 ms and ends the link.
  auto l = MustNew(
      {.Role = 'I', .Redial = d.Fn(), .PingInterval = 10ms, .GiveUpAfter = 200ms, .PingTimeout = 50ms});
  ASSERT_TRUE(l);
  std::jthread acceptor([&] {
    auto a = l->Accept();
    ASSERT_FALSE(a);
    // Accept sees only the closed mux; the reason, ErrNoAnswer, is in Err().
    EXPECT_TRUE(base::Is(a.error(), mux::ErrClosed));
  });
  ASSERT_TRUE(l->Done().Wait(20s));
  auto err = l->Err();
  ASSERT_FALSE(err);
  EXPECT_TRUE(base::Is(err.error(), ErrNoAnswer)) << err.error().Text();
  EXPECT_FALSE(l->Linked().Fired());
  acceptor.join();
  l->Close();
  EXPECT_TRUE(base::Is(l->Err().error(), ErrNoAnswer)) << "Close keeps the first reason";
}

TEST(Link, EndsWithItsContext) {
  PipeDialer d;
  d.peer = [](base::StreamPtr far) {
    std::uint8_t buf[4096];
    while (far->Read(buf)) {
    }
  };
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // With the default give-up time of 60 s, the 20 s wait below can't be met by ErrNoAnswer.
  auto l = MustNew({.Role = 'R', .Redial = d.Fn()}, ctx);
  ASSERT_TRUE(l);
  ctx->Cancel();
  ASSERT_TRUE(l->Done().Wait(20s));
  ASSERT_FALSE(l->Err());
  EXPECT_TRUE(base::Is(l->Err().error(), base::ErrCanceled)) << l->Err().error().Text();
}

// A peer that breaks the multiplexer's rules ends the link for good, with
// the mux's error.
TEST(Link, EndsWhenThePeerBreaksTheMux) {
  PipeDialer d;
  // Sends a valid hello, then a data frame carrying a mux frame of type 8, which the session
  // rejects. The pinger then passes the session's error on to Err().
  d.peer = [](base::StreamPtr far) {
    (void)base::WriteAll(*far, resilient::EncodeU64(resilient::kHello, 0));
    (void)base::WriteAll(*far, resilient::EncodeData(1, mux::EncodeFrame(8, 0, {})));
    std::uint8_t buf[4096];
    while (far->Read(buf)) {
    }
  };
  auto l = MustNew({.Role = 'I', .Redial = d.Fn()});
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->Done().Wait(20s));
  ASSERT_FALSE(l->Err());
  EXPECT_EQ(l->Err().error().Text(), "mux: unknown frame type 0x08");
}

}  // namespace
}  // namespace vantrel::link
