// The whole link through a real relay process: two sides with pinned keys,
// each a mux session over a resilient link over the secure channel, in raw
// TCP rooms and in WebSocket rooms. The relay's addresses come from
// VANTREL_RELAY_TCP and VANTREL_RELAY_WS (with_relay.sh starts it).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/bytes.h"
#include "mux/mux.h"
#include "resilient/relay_redialer.h"
#include "resilient/resilient.h"
#include "securechan/identity.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Identity {
  Identity() {
    auto id = securechan::GenerateIdentity();
    EXPECT_TRUE(id);
    priv.assign(id->private_key.begin(), id->private_key.end());
    pub.assign(id->public_key.begin(), id->public_key.end());
  }
  base::Bytes priv, pub;
};

std::atomic<int> g_room{0};
std::string NewRoom(std::string_view what) {
  return fmt::format("{}-{}-{}", what, g_room.fetch_add(1),
                     std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
}

struct Side {
  resilient::ConnPtr conn;
  mux::SessionPtr sess;
  void Close() {
    if (sess) sess->Close();
    if (conn) (void)conn->Close();
  }
};

Side Join(const std::string& relay, const std::string& room, char role, const Identity& me,
          const Identity& peer) {
  resilient::Options o;
  o.Redial = resilient::RelayRedialer(relay, room, role, {me.priv, peer.pub});
  Side s;
  auto c = resilient::Conn::New(base::Context::Background(), std::move(o));
  EXPECT_TRUE(c) << c.error().Text();
  s.conn = *c;
  s.sess = mux::Session::New(s.conn, role == 'I');
  return s;
}

// Byte i of a test transfer.
std::uint8_t PatternAt(std::uint64_t i, std::uint64_t seed) {
  std::uint64_t x = (i / 8 + 1) * 0x9e3779b97f4a7c15ULL ^ seed;
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x >> (8 * (i % 8)));
}

// Writes `n` pattern bytes in uneven pieces, then half-closes.
void SendPattern(base::Stream& s, std::uint64_t n, std::uint64_t seed) {
  base::Bytes buf(100000);
  std::uint64_t sent = 0;
  size_t step = 1;
  while (sent < n) {
    size_t k = std::min<std::uint64_t>(step, n - sent);
    for (size_t j = 0; j < k; ++j) buf[j] = PatternAt(sent + j, seed);
    ASSERT_TRUE(base::WriteAll(s, base::ByteSpan(buf.data(), k)));
    sent += k;
    step = step * 7 % 99991 + 1;
  }
  ASSERT_TRUE(s.CloseWrite());
}

// Reads to the end, checking that every byte arrives once and in order.
std::uint64_t ExpectPattern(base::Stream& s, std::uint64_t seed) {
  base::Bytes buf(65536);
  std::uint64_t got = 0;
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Text();
      return got;
    }
    for (size_t j = 0; j < *n; ++j) {
      if (buf[j] != PatternAt(got + j, seed)) {
        ADD_FAILURE() << "byte " << got + j << " differs";
        return got;
      }
    }
    got += *n;
  }
}

class LinkE2E : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    relay_ = Env(GetParam());
    if (relay_.empty() || relay_ == "ws://")
      GTEST_SKIP() << GetParam() << " is not set (run through with_relay.sh)";
  }
  std::string relay_;
  Identity tech_, shop_;
};

TEST_P(LinkE2E, StreamsBothWaysOverPinnedLink) {
  std::string room = NewRoom("e2e");
  Side shop = Join(relay_, room, 'R', shop_, tech_);
  Side tech = Join(relay_, room, 'I', tech_, shop_);

  // The technician opens the streams; the shop echoes "echo" and answers
  // with a stream of its own.
  std::thread server([&] {
    auto s = shop.sess->Accept();
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ((*s)->Service(), "echo");
    auto n = base::Copy(**s, **s);
    EXPECT_TRUE(n) << n.error().Text();
    EXPECT_TRUE((*s)->CloseWrite());
    auto bye = shop.sess->Open("bye");
    ASSERT_TRUE(bye);
    EXPECT_EQ((*bye)->ID() % 2, 0u);
    EXPECT_TRUE(base::WriteAll(**bye, "fin de la sesion"));
    EXPECT_TRUE((*bye)->CloseWrite());
  });
  auto rtt = tech.sess->Ping();
  ASSERT_TRUE(rtt) << rtt.error().Text();
  auto s = tech.sess->Open("echo");
  ASSERT_TRUE(s);
  constexpr std::uint64_t kBytes = 3 << 20;
  std::thread writer([&] { SendPattern(**s, kBytes, 1); });
  EXPECT_EQ(ExpectPattern(**s, 1), kBytes);
  writer.join();
  auto bye = tech.sess->Accept();
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)->Service(), "bye");
  std::string text(16, '\0');
  ASSERT_TRUE(base::ReadFull(**bye, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()}));
  EXPECT_EQ(text, "fin de la sesion");
  server.join();
  EXPECT_EQ(tech.conn->Drops().first, 0u);
  tech.Close();
  shop.Close();
}

TEST_P(LinkE2E, WrongPeerKeyIsRefused) {
  Identity stranger;
  std::string room = NewRoom("wrongkey");
  // The shop expects someone else: it refuses the technician after the
  // first hello, and the technician learns nothing but an ended stream.
  auto shopDial = resilient::RelayRedialer(relay_, room, 'R', {shop_.priv, stranger.pub});
  auto techDial = resilient::RelayRedialer(relay_, room, 'I', {tech_.priv, shop_.pub});
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 20s);
  base::Result<base::StreamPtr> shopGot = base::Fail(base::Error("not run"));
  std::thread t([&] { shopGot = shopDial(ctx); });
  auto techGot = techDial(ctx);
  t.join();
  ASSERT_FALSE(shopGot);
  EXPECT_EQ(shopGot.error().Text(), "securechan: peer identity does not match the pinned key");
  ASSERT_FALSE(techGot);
  EXPECT_TRUE(techGot.error().Text().starts_with("securechan: read peer hello: ")) << techGot.error().Text();
}

TEST_P(LinkE2E, CancelEndsAWaitForAPeerThatNeverComes) {
  auto dial = resilient::RelayRedialer(relay_, NewRoom("alone"), 'I', {tech_.priv, shop_.pub});
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto got = dial(ctx);
  EXPECT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

INSTANTIATE_TEST_SUITE_P(Rooms, LinkE2E, ::testing::Values("VANTREL_RELAY_TCP", "VANTREL_RELAY_WS"),
                         [](const auto& info) { return std::string(info.param).substr(14); });

// With the relay dropping every pair every ~200 ms: a long transfer over one
// stream arrives whole, once and in order, while the links keep dropping.
class LinkChaos : public LinkE2E {};

TEST_P(LinkChaos, BulkTransferSurvivesDrops) {
  std::string room = NewRoom("chaos");
  Side shop = Join(relay_, room, 'R', shop_, tech_);
  Side tech = Join(relay_, room, 'I', tech_, shop_);
  const std::uint64_t kBytes = std::string(GetParam()).ends_with("WS") ? 16u << 20 : 64u << 20;
  std::uint64_t got = 0;
  std::thread receiver([&] {
    auto s = shop.sess->Accept();
    ASSERT_TRUE(s) << s.error().Text();
    got = ExpectPattern(**s, 42);
    EXPECT_TRUE((*s)->Close());
  });
  auto s = tech.sess->Open("bulk");
  ASSERT_TRUE(s);
  SendPattern(**s, kBytes, 42);
  receiver.join();
  EXPECT_EQ(got, kBytes);
  auto [techDrops, when] = tech.conn->Drops();
  auto shopDrops = shop.conn->Drops().first;
  EXPECT_GT(techDrops, 0u);
  EXPECT_GT(shopDrops, 0u);
  EXPECT_TRUE(tech.sess->Ping()) << "the link still answers";
  std::printf("transferred %llu bytes across %llu drops\n", static_cast<unsigned long long>(kBytes),
              static_cast<unsigned long long>(techDrops));
  tech.Close();
  shop.Close();
}

INSTANTIATE_TEST_SUITE_P(Rooms, LinkChaos, ::testing::Values("VANTREL_RELAY_TCP", "VANTREL_RELAY_WS"),
                         [](const auto& info) { return std::string(info.param).substr(14); });

}  // namespace
}  // namespace vantrel
