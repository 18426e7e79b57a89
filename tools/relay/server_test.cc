#include "server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "net/tcp.h"
#include "net/websocket.h"
#include "relay/relay.h"
#include "transport/transport.h"

namespace vantrel::relaysrv {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Server> StartRelay(Options o = {}) {
  o.tcp_addr = "127.0.0.1:0";
  o.ws_addr = "127.0.0.1:0";
  auto s = Server::Start(o);
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  return s ? std::move(*s) : nullptr;
}

base::ContextPtr Ctx() { return base::Context::WithTimeout(base::Context::Background(), 20s); }

std::pair<base::StreamPtr, base::StreamPtr> PairUp(const std::string& addr_i, const std::string& addr_r,
                                                   const std::string& room) {
  auto r = std::async(std::launch::async, [&] { return transport::Dial(Ctx(), addr_r, room, 'R'); });
  auto i = transport::Dial(Ctx(), addr_i, room, 'I');
  auto rr = r.get();
  EXPECT_TRUE(i) << (i ? "" : i.error().Text());
  EXPECT_TRUE(rr) << (rr ? "" : rr.error().Text());
  if (!i || !rr) return {};
  return {*i, *rr};
}

// Waits until `cond` holds, for at most `limit`.
bool Eventually(const std::function<bool()>& cond, base::Duration limit = 5s) {
  auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

base::Bytes Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  base::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Every byte each way arrives once, in order, for every mix of room kinds
// (the kinds share one set of room names).
TEST(Relay, ForwardsBytesExactlyBetweenAnyKinds) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  std::string tcp = relay->TcpAddr(), ws = "ws://" + relay->WsAddr();
  struct Case {
    std::string i, r;
  } cases[] = {{tcp, tcp}, {ws, ws}, {tcp, ws}, {ws, tcp}};
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.i + " <-> " + tc.r);
    // Names with characters that URLs escape must meet across kinds.
    auto [i, r] = PairUp(tc.i, tc.r, "exact %2F/?&#" + std::to_string(n++));
    ASSERT_TRUE(i && r);
    const size_t kSize = 3 << 20;
    auto a = Random(kSize, 1), b = Random(kSize, 2);
    // Writes of uneven sizes, both ways at once.
    auto send = [](base::Stream& s, const base::Bytes& data) {
      size_t off = 0, step = 1;
      while (off < data.size()) {
        size_t len = std::min(data.size() - off, step);
        if (!s.Write(base::ByteSpan(data.data() + off, len))) return false;
        off += len;
        step = step * 3 % 100003 + 1;
      }
      return true;
    };
    auto fa = std::async(std::launch::async, [&] { return send(*i, a); });
    auto fb = std::async(std::launch::async, [&] { return send(*r, b); });
    base::Bytes got_a(kSize), got_b(kSize);
    auto ra = std::async(std::launch::async, [&] { return base::ReadFull(*r, got_a); });
    ASSERT_TRUE(base::ReadFull(*i, got_b));
    ASSERT_TRUE(ra.get());
    EXPECT_TRUE(fa.get());
    EXPECT_TRUE(fb.get());
    EXPECT_TRUE(got_a == a);
    EXPECT_TRUE(got_b == b);
    (void)i->Close();
    (void)r->Close();
  }
  EXPECT_EQ(relay->GetStats().pairs, 4u);
}

TEST(Relay, TheEndOfOneSideReachesTheOther) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  // Raw TCP passes a half-close on and keeps the other direction going.
  auto [i, r] = PairUp(relay->TcpAddr(), relay->TcpAddr(), "half");
  ASSERT_TRUE(i && r);
  ASSERT_TRUE(base::WriteAll(*i, "last words"));
  ASSERT_TRUE(i->CloseWrite());
  std::uint8_t buf[10];
  ASSERT_TRUE(base::ReadFull(*r, buf));
  std::uint8_t more[1];
  auto eof = r->Read(more);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(base::Is(eof.error(), base::ErrEOF)) << eof.error().Text();
  ASSERT_TRUE(base::WriteAll(*r, "reply"));
  std::uint8_t reply[5];
  ASSERT_TRUE(base::ReadFull(*i, reply));
  EXPECT_EQ(base::AsString(reply), "reply");
  (void)r->Close();
  EXPECT_TRUE(Eventually([&] { return relay->GetStats().open == 0; }));

  // A WebSocket side that closes ends the stream of the other side.
  auto [wi, wr] = PairUp("ws://" + relay->WsAddr(), relay->TcpAddr(), "ws end");
  ASSERT_TRUE(wi && wr);
  ASSERT_TRUE(base::WriteAll(*wi, "bye"));
  (void)wi->Close();
  std::uint8_t bye[3];
  ASSERT_TRUE(base::ReadFull(*wr, bye));
  auto end = wr->Read(more);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::ErrEOF)) << end.error().Text();
  (void)wr->Close();
  EXPECT_TRUE(Eventually([&] { return relay->GetStats().open == 0; }));
}

TEST(Relay, RoomsFreeTheirRolesWhenConnectionsGo) {
  auto relay = StartRelay(Options{.wait_timeout = 300ms});
  ASSERT_TRUE(relay);
  for (const std::string& addr : {relay->TcpAddr(), "ws://" + relay->WsAddr()}) {
    SCOPED_TRACE(addr);
    std::string room = "free " + addr;
    // A client that gives up waiting frees its role...
    auto gaveup = transport::Dial(Ctx(), addr, room, 'I', transport::Options{.pair_timeout = 100ms});
    ASSERT_FALSE(gaveup);
    ASSERT_TRUE(Eventually([&] { return relay->GetStats().open == 0; }));
    // ... a half-open room is closed by the relay after its wait ...
    auto expired = transport::Dial(Ctx(), addr, room, 'I', transport::Options{.pair_timeout = 5s});
    ASSERT_FALSE(expired);
    EXPECT_NE(expired.error().Text().find("did not pair"), std::string::npos) << expired.error().Text();
    // ... and a pair that ended frees the room for the next pair.
    auto [i, r] = PairUp(addr, addr, room);
    ASSERT_TRUE(i && r);
    (void)i->Close();
    (void)r->Close();
    ASSERT_TRUE(Eventually([&] { return relay->GetStats().open == 0; }));
    auto [i2, r2] = PairUp(addr, addr, room);
    ASSERT_TRUE(i2 && r2);
  }
  EXPECT_EQ(relay->GetStats().expired, 2u);
}

// A client whose link went silent redials while its old connection is
// still open at the relay (its bytes go nowhere: an outage on its side).
// Once that connection has been silent for the replace time, the new one
// takes the role: the old pair ends, its other end sees the end (and would
// redial), and the two new connections pair. Before that the role is
// taken: a live pair is not disturbed. Each role, on both kinds of room.
TEST(Relay, ARedialReplacesASilentPairedConnectionOfItsRole) {
  auto relay = StartRelay(Options{.replace_after = 300ms});
  ASSERT_TRUE(relay);
  std::uint64_t replaced = 0;
  for (const std::string& addr : {relay->TcpAddr(), "ws://" + relay->WsAddr()}) {
    for (char role : {'I', 'R'}) {
      SCOPED_TRACE(addr + " " + role);
      std::string room = std::string("redial ") + role + " " + addr;
      auto [i, r] = PairUp(addr, addr, room);
      ASSERT_TRUE(i && r);
      const char other = role == 'I' ? 'R' : 'I';
      auto stale = role == 'I' ? i : r;  // never closed, silent from here on
      auto peer = role == 'I' ? r : i;
      auto early = transport::Dial(Ctx(), addr, room, role);
      ASSERT_FALSE(early);
      EXPECT_NE(early.error().Text().find("room is busy"), std::string::npos) << early.error().Text();
      // The peer keeps talking; the stale side stays silent past the time.
      for (int k = 0; k < 4; ++k) {
        ASSERT_TRUE(base::WriteAll(*peer, std::string("ping")));
        std::this_thread::sleep_for(100ms);
      }
      // The newcomer waits for a peer: the old pair has ended.
      auto fresh = std::async(std::launch::async, [&] { return transport::Dial(Ctx(), addr, room, role); });
      ++replaced;
      ASSERT_TRUE(Eventually([&] { return relay->GetStats().replaced == replaced; }));
      // Both old ends see the end (the stale one after the pings).
      auto ends = [](base::Stream& s) {
        std::uint8_t buf[64];
        for (int k = 0; k < 100; ++k) {
          if (!s.Read(buf)) return true;
        }
        return false;
      };
      EXPECT_TRUE(ends(*peer));
      EXPECT_TRUE(ends(*stale));
      auto again = transport::Dial(Ctx(), addr, room, other);
      ASSERT_TRUE(again) << again.error().Text();
      auto f = fresh.get();
      ASSERT_TRUE(f) << f.error().Text();
      ASSERT_TRUE(base::WriteAll(**f, std::string("ok")));
      std::string two(2, '\0');
      ASSERT_TRUE(
          base::ReadFull(**again, base::MutableByteSpan(reinterpret_cast<std::uint8_t*>(two.data()), 2)));
      EXPECT_EQ(two, "ok");
      (void)(*f)->Close();
      (void)(*again)->Close();
      (void)stale->Close();
      (void)peer->Close();
    }
  }
}

// Rooms are spread over several loops. A room's second connection finds
// the first on its loop, a taken role is refused there, and refused joins
// that came and went do not move their rooms elsewhere.
TEST(Relay, RoomsOnSeveralLoopsPairAndRefuseAsOne) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows relay runs one loop";
#endif
  auto relay = StartRelay(Options{.loops = 3});
  ASSERT_TRUE(relay);
  std::string tcp = relay->TcpAddr(), ws = "ws://" + relay->WsAddr();
  constexpr int kRooms = 6;
  auto room = [](int k) { return "loops " + std::to_string(k); };
  auto first = [&](int k) -> const std::string& { return k % 2 ? ws : tcp; };
  auto later = [&](int k) -> const std::string& { return k % 3 ? tcp : ws; };
  // Every room's 'I' waits, and a second 'I' for it is refused ...
  std::vector<std::future<base::Result<base::StreamPtr>>> waiting;
  for (int k = 0; k < kRooms; ++k) {
    SCOPED_TRACE(room(k));
    waiting.push_back(
        std::async(std::launch::async, [&, k] { return transport::Dial(Ctx(), first(k), room(k), 'I'); }));
    ASSERT_TRUE(Eventually([&] { return relay->GetStats().open == static_cast<std::uint64_t>(k + 1); }));
    ASSERT_FALSE(transport::Dial(Ctx(), later(k), room(k), 'I'));
  }
  EXPECT_EQ(relay->GetStats().refused, static_cast<std::uint64_t>(kRooms));
  // ... then each 'R' meets its own 'I'.
  std::vector<std::pair<base::StreamPtr, base::StreamPtr>> paired;
  for (int k = 0; k < kRooms; ++k) {
    SCOPED_TRACE(room(k));
    auto r = transport::Dial(Ctx(), later(k), room(k), 'R');
    ASSERT_TRUE(r) << r.error().Text();
    auto i = waiting[static_cast<size_t>(k)].get();
    ASSERT_TRUE(i) << i.error().Text();
    ASSERT_TRUE(base::WriteAll(**i, room(k)));
    std::string got(room(k).size(), '\0');
    ASSERT_TRUE(
        base::ReadFull(**r, base::MutableByteSpan(reinterpret_cast<std::uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, room(k));
    // Kept open, so that the later rooms stay where they are.
    paired.emplace_back(*i, *r);
  }
  for (auto& [i, r] : paired) {
    (void)i->Close();
    (void)r->Close();
  }
  EXPECT_TRUE(Eventually([&] { return relay->GetStats().open == 0; }));
  EXPECT_EQ(relay->GetStats().pairs, static_cast<std::uint64_t>(kRooms));
}

TEST(Relay, RefusesBadJoins) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  // Raw hellos that are not ours are closed without an answer.
  for (std::string hello : {std::string("VRX2\x01Ia", 7), std::string("VRX1\x00I", 6),
                            std::string("VRX1\x01Qa", 7), std::string("VRX1\x41I", 6)}) {
    auto c = net::DialTimeout(relay->TcpAddr(), 5s);
    ASSERT_TRUE(c);
    ASSERT_TRUE(base::WriteAll(**c, hello));
    std::uint8_t b[1];
    EXPECT_FALSE((*c)->Read(b));
  }
  // WebSocket upgrades without a room or a good role are refused.
  struct Case {
    std::string target;
    const char* text;
  } cases[] = {
      {"/", "400"},
      {"/room/a", "relay: role must be I or R"},
      {"/room/a?role=X", "relay: role must be I or R"},
      {"/room/a?role=I&role=R", "relay: role must be I or R"},
      {"/room/?role=I", "relay: room must be"},
      {"/room/a/b?role=I", "relay: no room"},
  };
  for (const auto& tc : cases) {
    auto ws = net::DialWebSocket(Ctx(), "ws://" + relay->WsAddr() + tc.target);
    ASSERT_FALSE(ws) << tc.target;
    EXPECT_NE(ws.error().Text().find(tc.text), std::string::npos) << ws.error().Text();
  }
  EXPECT_EQ(relay->GetStats().refused, 10u);
  EXPECT_EQ(relay->GetStats().open, 0u);
}

// A WebSocket client by hand, for what a good client never sends.
struct RawWs {
  net::TcpConnPtr conn;
  int status = 0;
  std::string head;  // the answer's status line and headers

  // Sends the upgrade request for `target` (key empty: no key header) and
  // reads the answer's head.
  static RawWs Upgrade(const std::string& hostport, const std::string& target, const std::string& key) {
    RawWs ws;
    auto c = net::DialTimeout(hostport, 5s);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    if (!c) return ws;
    ws.conn = *c;
    ws.conn->SetReadDeadline(base::Clock::now() + 10s);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + hostport +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
    if (!key.empty()) req += "Sec-WebSocket-Key: " + key + "\r\n";
    req += "\r\n";
    EXPECT_TRUE(base::WriteAll(*ws.conn, req));
    while (ws.head.size() < 4 || ws.head.compare(ws.head.size() - 4, 4, "\r\n\r\n") != 0) {
      std::uint8_t b[1];
      if (!base::ReadFull(*ws.conn, b)) break;
      ws.head.push_back(static_cast<char>(b[0]));
    }
    if (ws.head.size() > 12) ws.status = std::atoi(ws.head.substr(9, 3).c_str());
    return ws;
  }

  // What the relay sends after the head, up to its end (at most 64 KiB);
  // false when the relay has not ended the connection by the deadline.
  bool ReadToEnd(std::string& body) {
    std::uint8_t buf[4096];
    for (;;) {
      auto n = conn->Read(buf);
      if (!n) return !base::Is(n.error(), base::ErrTimeout);
      body.append(reinterpret_cast<const char*>(buf), *n);
      if (body.size() > 65536) return false;
    }
  }
};

// A masked client frame; `len_bytes` forces the length form (0: the
// shortest, 2 or 8: the 16- or 64-bit field).
std::string Frame(std::uint8_t first, std::string_view payload, int len_bytes = 0) {
  std::string f(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  if (len_bytes == 8 || (len_bytes == 0 && n > 0xffff)) {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int k = 7; k >= 0; --k) f.push_back(static_cast<char>(n >> (8 * k)));
  } else if (len_bytes == 2 || (len_bytes == 0 && n >= 126)) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(0x80 | n));
  }
  const std::uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
  for (auto m : mask) f.push_back(static_cast<char>(m));
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// The head of a binary frame announcing `len` payload bytes (masked).
std::string LongHead(std::uint8_t first, std::uint64_t len) {
  std::string f{static_cast<char>(first), static_cast<char>(0x80 | 127)};
  for (int k = 7; k >= 0; --k) f.push_back(static_cast<char>(len >> (8 * k)));
  return f + std::string("\x11\x22\x33\x44", 4);
}

TEST(Relay, RefusesUpgradesWithoutA16ByteKey) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  struct Case {
    std::string name, key;
    int status;
  } cases[] = {
      {"16 bytes", "dGhlIHNhbXBsZSBub25jZQ==", 101},
      {"no key", "", 400},
      {"3 characters", "abc", 400},
      {"16 bytes without padding", "dGhlIHNhbXBsZSBub25jZQ", 400},
      {"15 bytes", "dGhlIHNhbXBsZSBub25j", 400},
      {"18 bytes, 24 characters", "dGhlIHNhbXBsZSBub25jZQAA", 400},
      {"not Base64", "dGhlIHNhbXBsZSBub25j!Q==", 400},
      {"a bit after the 16th byte", "dGhlIHNhbXBsZSBub25jZR==", 400},
  };
  std::uint64_t refused = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ws = RawWs::Upgrade(relay->WsAddr(), "/room/key?role=I", tc.key);
    ASSERT_TRUE(ws.conn);
    EXPECT_EQ(ws.status, tc.status) << ws.head;
    if (tc.status == 101) {
      (void)ws.conn->Close();
      ASSERT_TRUE(Eventually([&] { return relay->GetStats().open == 0; }));
      continue;
    }
    ++refused;
    std::string body;
    EXPECT_TRUE(ws.ReadToEnd(body));
    EXPECT_NE(body.find("relay: bad Sec-WebSocket-Key"), std::string::npos) << body;
    // A refused key holds no role in the room.
    EXPECT_EQ(relay->GetStats().open, 0u);
  }
  EXPECT_EQ(relay->GetStats().refused, refused);
}

// A frame whose 64-bit length has the top bit set ends the connection at
// once, wherever it comes in the stream; the paired peer sees its link end.
// Frames of legal lengths before it are forwarded, bytes that only look
// like such a head inside them included.
TEST(Relay, ClosesAConnectionThatAnnouncesAForbiddenLength) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  const std::string look_alike = LongHead(0x82, ~std::uint64_t{0});
  const std::string big(70000, 'b');
  struct Case {
    std::string name;
    std::vector<std::string> good;  // frames forwarded before the bad head
    std::string bad;
    bool byte_by_byte = false;
  } cases[] = {
      {"top bit alone", {}, LongHead(0x82, std::uint64_t{1} << 63)},
      {"every bit", {}, LongHead(0x82, ~std::uint64_t{0})},
      {"after a legal 64-bit length", {Frame(0x82, big + look_alike, 8)}, LongHead(0x82, ~std::uint64_t{0})},
      {"after a 16-bit length",
       {Frame(0x82, look_alike + std::string(200, 'x'), 2)},
       LongHead(0x82, std::uint64_t{1} << 63)},
      {"in a continuation", {Frame(0x02, "part")}, LongHead(0x80, std::uint64_t{1} << 63)},
      {"one byte at a time", {Frame(0x82, "ok")}, LongHead(0x82, std::uint64_t{1} << 63), true},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string room = "frames" + std::to_string(n++);
    auto peer =
        std::async(std::launch::async, [&] { return transport::Dial(Ctx(), relay->TcpAddr(), room, 'R'); });
    auto ws = RawWs::Upgrade(relay->WsAddr(), "/room/" + room + "?role=I", "dGhlIHNhbXBsZSBub25jZQ==");
    ASSERT_EQ(ws.status, 101) << ws.head;
    auto r = peer.get();
    ASSERT_TRUE(r) << r.error().Text();
    std::uint8_t ready[2 + 16];
    ASSERT_TRUE(base::ReadFull(*ws.conn, ready));
    EXPECT_EQ(base::AsString(std::span(ready).subspan(2)), R"({"type":"ready"})");

    std::string want;
    for (const auto& f : tc.good) {
      ASSERT_TRUE(base::WriteAll(*ws.conn, f));
      // Take the payload back out of the frame: its head is 2, 4 or 10
      // bytes plus the mask.
      const std::uint8_t len7 = static_cast<std::uint8_t>(f[1]) & 0x7f;
      const size_t head = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
      std::string p = f.substr(head);
      for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(p[i] ^ f[head - 4 + i % 4]);
      want += p;
    }
    if (!want.empty()) {
      base::Bytes got(want.size());
      ASSERT_TRUE(base::ReadFull(**r, got));
      EXPECT_EQ(base::AsString(got), want);
    }
    if (tc.byte_by_byte) {
      for (char c : tc.bad) ASSERT_TRUE(base::WriteAll(*ws.conn, std::string(1, c)));
    } else {
      ASSERT_TRUE(base::WriteAll(*ws.conn, tc.bad));
    }
    std::string rest;
    const bool ended = ws.ReadToEnd(rest);
    EXPECT_TRUE(ended) << "the relay kept the connection open";
    if (!ended) (void)ws.conn->Close();  // so that the peer's read below ends
    std::uint8_t b[1];
    EXPECT_FALSE((*r)->Read(b)) << "the peer's link goes on";
    (void)(*r)->Close();
    ASSERT_TRUE(Eventually([&] { return relay->GetStats().open == 0; }));
  }
}

TEST(Relay, DropsEveryPairOnSchedule) {
  struct Case {
    Options opts;
    base::Duration min, max;
  } cases[] = {
      {Options{.drop_every = 150ms}, 150ms, 2s},
      {Options{.drop_min = 100ms, .drop_max = 200ms}, 100ms, 2s},
  };
  for (auto& tc : cases) {
    auto relay = StartRelay(tc.opts);
    ASSERT_TRUE(relay);
    for (const std::string& addr : {relay->TcpAddr(), "ws://" + relay->WsAddr()}) {
      SCOPED_TRACE(addr);
      for (int round = 0; round < 2; ++round) {
        // The relay's drop timer starts when it pairs the two, which is
        // after this point and before either side hears of the pairing.
        auto start = base::Clock::now();
        auto [i, r] = PairUp(addr, addr, "drop " + addr);
        ASSERT_TRUE(i && r);
        std::uint8_t b[1];
        // Traffic flows until the drop; then both sides see their link end.
        ASSERT_TRUE(base::WriteAll(*i, "x"));
        ASSERT_TRUE(base::ReadFull(*r, b));
        EXPECT_FALSE(r->Read(b));
        EXPECT_FALSE(i->Read(b));
        auto took = base::Clock::now() - start;
        EXPECT_GE(took, tc.min);
        EXPECT_LT(took, tc.max);
        (void)i->Close();
        (void)r->Close();
        ASSERT_TRUE(Eventually([&] { return relay->GetStats().open == 0; }));
      }
    }
    EXPECT_EQ(relay->GetStats().drops, 4u);
  }
}

TEST(Relay, DelayAndRate) {
  {
    auto relay = StartRelay(Options{.delay = 100ms});
    ASSERT_TRUE(relay);
    auto [i, r] = PairUp(relay->TcpAddr(), "ws://" + relay->WsAddr(), "slow");
    ASSERT_TRUE(i && r);
    auto start = base::Clock::now();
    std::uint8_t b[1];
    ASSERT_TRUE(base::WriteAll(*i, "p"));
    ASSERT_TRUE(base::ReadFull(*r, b));
    ASSERT_TRUE(base::WriteAll(*r, "q"));
    ASSERT_TRUE(base::ReadFull(*i, b));
    EXPECT_GE(base::Clock::now() - start, 200ms);
  }
  {
    // 300 KB at 1 MB/s take at least about a quarter second, bytes intact.
    auto relay = StartRelay(Options{.rate = 1000000});
    ASSERT_TRUE(relay);
    auto [i, r] = PairUp(relay->TcpAddr(), relay->TcpAddr(), "capped");
    ASSERT_TRUE(i && r);
    auto data = Random(300000, 3);
    auto start = base::Clock::now();
    auto w = std::async(std::launch::async, [&] { return base::WriteAll(*i, data); });
    base::Bytes got(data.size());
    ASSERT_TRUE(base::ReadFull(*r, got));
    EXPECT_GE(base::Clock::now() - start, 240ms);
    EXPECT_TRUE(w.get());
    EXPECT_TRUE(got == data);
  }
}

// A side that stops reading holds the other back: once the direction is
// full the relay stops reading, never having held more than its bounded
// buffer (plus one read), and goes on when the reader takes the bytes.
TEST(Relay, ASlowReaderHoldsTheWriterBack) {
  const size_t kBuffer = 64 * 1024, kRead = 32 * 1024;
  auto relay = StartRelay(Options{.buffer = kBuffer});
  ASSERT_TRUE(relay);
  auto [i, r] = PairUp(relay->TcpAddr(), "ws://" + relay->WsAddr(), "stalled");
  ASSERT_TRUE(i && r);
  std::atomic<bool> stop{false};
  std::thread writer([&, i = i] {
    base::Bytes chunk(64 * 1024, 0x5a);
    while (!stop && i->Write(chunk)) {
    }
  });
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = relay->GetStats();
        return st.held_back == 1 && st.held >= kBuffer;
      },
      10s));
  EXPECT_LE(relay->GetStats().held_peak, kBuffer + kRead);
  // Reading frees the direction; the bytes come through.
  stop = true;
  base::Bytes got(2 * kBuffer);
  ASSERT_TRUE(base::ReadFull(*r, got));
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](std::uint8_t b) { return b == 0x5a; }));
  (void)i->Close();
  (void)r->Close();
  writer.join();
}

}  // namespace
}  // namespace vantrel::relaysrv
