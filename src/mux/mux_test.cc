#include "mux/mux.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/pipe.h"
#include "mux/testing/thread_fault.h"

namespace vantrel::mux {
namespace {

using namespace std::chrono_literals;
using base::AsBytes;

struct Frame {
  int type = 0;  // 0: the read failed
  std::uint32_t id = 0;
  std::string payload;
  std::string err;
};

Frame ReadFrame(base::Stream& s) {
  Frame f;
  std::uint8_t head[kHeaderSize];
  if (auto r = base::ReadFull(s, head); !r) {
    f.err = r.error().Text();
    return f;
  }
  std::string payload(base::GetU32(head + 5), '\0');
  if (auto r = base::ReadFull(s, {reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()}); !r) {
    f.err = r.error().Text();
    return f;
  }
  f.type = head[0];
  f.id = base::GetU32(head + 1);
  f.payload = std::move(payload);
  return f;
}

void Send(base::Stream& s, std::uint8_t type, std::uint32_t id, std::string_view payload = {}) {
  ASSERT_TRUE(base::WriteAll(s, EncodeFrame(type, id, AsBytes(payload))));
}

std::string U32(std::uint32_t v) {
  std::string b(4, '\0');
  base::PutU32(reinterpret_cast<std::uint8_t*>(b.data()), v);
  return b;
}

std::string ReadText(base::Stream& s, size_t n) {
  std::string out(n, '\0');
  auto r = base::ReadFull(s, {reinterpret_cast<std::uint8_t*>(out.data()), n});
  if (!r) return "<" + r.error().Text() + ">";
  return out;
}

std::string ReadErr(base::Stream& s) {
  std::uint8_t b[16];
  auto r = s.Read(b);
  return r ? "<read " + std::to_string(*r) + " bytes>" : r.error().Text();
}

// A peer with the fixed 256 KiB window that sends full 32 KiB data frames.
constexpr Options kFixed{.Window = kWindow, .MaxDataPayload = kMaxPayload};

// A session on one end of a pipe; the test speaks raw frames on the other.
// By default it keeps the fixed window, whose frames the tests spell out.
struct RawPeer {
  explicit RawPeer(bool initiator, Options opts = kFixed, size_t pipe_capacity = 1 << 20) {
    auto [a, b] = base::Pipe(pipe_capacity);
    sess = Session::New(a, initiator, opts);
    peer = b;
  }
  ~RawPeer() { sess->Close(); }
  // A ping answered through the session's control queue: every control
  // frame queued before it has been written by the time the pong arrives.
  void Barrier(std::uint64_t token = 77) {
    std::string tok(8, '\0');
    base::PutU64(reinterpret_cast<std::uint8_t*>(tok.data()), token);
    Send(*peer, kPing, 0, tok);
  }
  SessionPtr sess;
  base::StreamPtr peer;
};

// Two sessions joined by a pipe.
struct Pair {
  explicit Pair(size_t pipe_capacity = 1 << 16, Options initOpts = {}, Options respOpts = {}) {
    auto [a, b] = base::Pipe(pipe_capacity);
    init = Session::New(a, true, initOpts);
    resp = Session::New(b, false, respOpts);
  }
  ~Pair() {
    init->Close();
    resp->Close();
  }
  SessionPtr init, resp;
};

TEST(Mux, IdsFollowTheRole) {
  struct Case {
    bool initiator;
    std::vector<std::uint32_t> ids;
  } cases[] = {{true, {1, 3, 5}}, {false, {2, 4}}};
  for (const auto& c : cases) {
    RawPeer p(c.initiator);
    for (auto want : c.ids) {
      auto s = p.sess->Open("echo");
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ((*s)->ID(), want);
      Frame f = ReadFrame(*p.peer);
      EXPECT_EQ(f.type, kOpen);
      EXPECT_EQ(f.id, want);
      EXPECT_EQ(f.payload, "echo");
    }
  }
}

TEST(Mux, PeerViolationsEndTheSession) {
  std::string name65(65, 'n');
  struct Case {
    const char* what;
    bool initiator;  // the role of the session under test
    std::vector<Frame> frames;
    std::string want;
  } cases[] = {
      {"even id from the initiator",
       false,
       {{kOpen, 2, "echo"}},
       "mux: peer opened stream 2 with our parity"},
      {"id zero", false, {{kOpen, 0, "echo"}}, "mux: peer opened stream 0 with our parity"},
      {"odd id from the responder", true, {{kOpen, 3, "echo"}}, "mux: peer opened stream 3 with our parity"},
      {"long service name", false, {{kOpen, 1, name65}}, "mux: bad service name"},
      {"empty service name", false, {{kOpen, 1, ""}}, "mux: bad service name"},
      {"opened twice", false, {{kOpen, 1, "a"}, {kOpen, 1, "b"}}, "mux: stream 1 opened twice"},
      {"unknown type", false, {{8, 0, ""}}, "mux: unknown frame type 0x08"},
      {"short window frame", false, {{kOpen, 1, "a"}, {kWindowUpdate, 1, "abc"}}, "mux: bad window frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer p(c.initiator);
    for (const auto& f : c.frames) Send(*p.peer, static_cast<std::uint8_t>(f.type), f.id, f.payload);
    ASSERT_TRUE(p.sess->Done().Wait(5s));
    auto err = p.sess->Err();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Text(), c.want);
    // The session closed its link.
    EXPECT_EQ(ReadFrame(*p.peer).err, "EOF");
  }
}

TEST(Mux, OversizedFrameEndsTheSession) {
  RawPeer p(false);
  std::uint8_t head[kHeaderSize] = {kData, 0, 0, 0, 1};
  base::PutU32(head + 5, 32769);
  ASSERT_TRUE(base::WriteAll(*p.peer, head));
  ASSERT_TRUE(p.sess->Done().Wait(5s));
  EXPECT_EQ(p.sess->Err().error().Text(), "mux: frame too large (32769 bytes)");
}

TEST(Mux, DataBeyondTheWindowEndsTheSession) {
  RawPeer p(false);
  Send(*p.peer, kOpen, 1, "bulk");
  std::string chunk(kMaxPayload, 'x');
  for (int i = 0; i < 8; ++i) Send(*p.peer, kData, 1, chunk);  // exactly 256 KiB: allowed
  Send(*p.peer, kData, 1, "y");
  ASSERT_TRUE(p.sess->Done().Wait(5s));
  EXPECT_EQ(p.sess->Err().error().Text(), "mux: stream 1 overran its window");
  EXPECT_EQ(p.sess->Accept().error().Text(), "mux: closed");
}

TEST(Mux, BadLocalServiceNameLeavesTheSessionAlone) {
  RawPeer p(true);
  for (std::string name : {std::string(), std::string(65, 'n')}) {
    auto s = p.sess->Open(name);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), fmt::format("mux: bad service name \"{}\"", name));
  }
  auto ok = p.sess->Open(std::string(64, 'n'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ReadFrame(*p.peer).id, 1u);
}

TEST(Mux, SeventeenthUnacceptedStreamIsBusy) {
  Pair pair;
  std::vector<StreamPtr> opened;
  for (int i = 1; i <= 17; ++i) {
    auto s = pair.init->Open(fmt::format("s{}", i));
    ASSERT_TRUE(s);
    opened.push_back(*s);
  }
  // The first sixteen wait in the accept queue; the seventeenth is refused.
  EXPECT_EQ(ReadErr(*opened[16]), "mux: stream s17: busy");
  for (int i = 0; i < 16; ++i) {
    auto s = pair.resp->Accept();
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->Service(), fmt::format("s{}", i + 1));
  }
}

TEST(Mux, WriterWaitsForWindowCredit) {
  RawPeer p(true);
  auto s = p.sess->Open("bulk");
  ASSERT_TRUE(s);
  ASSERT_EQ(ReadFrame(*p.peer).type, kOpen);
  std::vector<std::uint8_t> data(300000, 0x5a);
  auto writer = std::async(std::launch::async, [&] { return (*s)->Write(data); });
  for (int i = 0; i < 8; ++i) {
    Frame f = ReadFrame(*p.peer);
    ASSERT_EQ(f.type, kData);
    ASSERT_EQ(f.payload.size(), kMaxPayload);
  }
  // 262144 bytes are out; the rest waits for a window frame.
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
  Send(*p.peer, kWindowUpdate, 1, U32(65536));
  Frame f1 = ReadFrame(*p.peer);
  Frame f2 = ReadFrame(*p.peer);
  EXPECT_EQ(f1.payload.size(), kMaxPayload);
  EXPECT_EQ(f2.payload.size(), 300000u - 9 * kMaxPayload);
  auto w = writer.get();
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, data.size());
}

// By default a stream's window is larger: the rest beyond 256 KiB is
// granted with one window frame as the stream opens (by the opener right
// behind its open frame, by the acceptor on arrival), that much unread data
// is accepted, and data frames fit one chunk of the resilient link.
TEST(Mux, LargerWindowIsGrantedAndHonoured) {
  constexpr std::int64_t kWin = 512 * 1024;
  constexpr std::uint32_t kExtra = kWin - kWindow;
  {
    RawPeer p(true, Options{.Window = kWin});
    auto s = p.sess->Open("bulk");
    ASSERT_TRUE(s);
    EXPECT_EQ(ReadFrame(*p.peer).type, kOpen);
    Frame grant = ReadFrame(*p.peer);
    EXPECT_EQ(grant.type, kWindowUpdate);
    EXPECT_EQ(grant.id, 1u);
    EXPECT_EQ(grant.payload, U32(kExtra));
    ASSERT_TRUE((*s)->Write(std::vector<std::uint8_t>(70000, 1)));
    for (size_t want : {kDefaultDataPayload, kDefaultDataPayload, 70000 - 2 * kDefaultDataPayload}) {
      Frame f = ReadFrame(*p.peer);
      EXPECT_EQ(f.type, kData);
      EXPECT_EQ(f.payload.size(), want);
    }
  }
  struct Case {
    const char* what;
    size_t extraBytes;  // beyond the whole window
    std::string want;   // the session's error, "" while it runs
  } cases[] = {
      {"the whole window", 0, ""},
      {"one byte more", 1, "mux: stream 1 overran its window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer p(false, Options{.Window = kWin});
    Send(*p.peer, kOpen, 1, "bulk");
    Frame grant = ReadFrame(*p.peer);
    EXPECT_EQ(grant.type, kWindowUpdate);
    EXPECT_EQ(grant.payload, U32(kExtra));
    std::string chunk(kMaxPayload, 'x');
    for (std::int64_t sent = 0; sent < kWin; sent += kMaxPayload) Send(*p.peer, kData, 1, chunk);
    if (c.extraBytes > 0) Send(*p.peer, kData, 1, std::string(c.extraBytes, 'y'));
    if (c.want.empty()) {
      p.Barrier();
      EXPECT_EQ(ReadFrame(*p.peer).type, kPong);
      EXPECT_FALSE(p.sess->Done().Fired());
    } else {
      // No barrier here: the session may already have ended and closed the
      // link, and a write to it would fail.
      ASSERT_TRUE(p.sess->Done().Wait(5s));
      EXPECT_EQ(p.sess->Err().error().Text(), c.want);
    }
  }
}

// A session with the larger window and a peer with the fixed one (either
// way round) move bulk data both ways at once, whole and in order: neither
// sends more than the other granted, or the receiving side would end.
TEST(Mux, FixedWindowPeersAndLargerWindowsInteroperate) {
  struct Case {
    const char* what;
    Options init, resp;
  } cases[] = {
      {"fixed initiator", kFixed, Options{}},
      {"fixed responder", Options{}, kFixed},
      {"both larger", Options{}, Options{}},
  };
  constexpr size_t kBytes = 3 << 20;
  auto pattern = [](size_t i, int side) { return static_cast<std::uint8_t>((i * 131 + side) >> 2); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair(1 << 16, c.init, c.resp);
    auto opened = pair.init->Open("bulk");
    ASSERT_TRUE(opened);
    auto accepted = pair.resp->Accept();
    ASSERT_TRUE(accepted);
    auto run = [&](StreamPtr st, int side) {
      std::jthread writer([&] {
        std::vector<std::uint8_t> data(kBytes);
        for (size_t i = 0; i < kBytes; ++i) data[i] = pattern(i, side);
        EXPECT_TRUE(base::WriteAll(*st, data));
      });
      std::vector<std::uint8_t> got(kBytes);
      ASSERT_TRUE(base::ReadFull(*st, got));
      for (size_t i = 0; i < kBytes; ++i) {
        if (got[i] != pattern(i, 1 - side)) FAIL() << "byte " << i << " differs";
      }
    };
    std::jthread other([&] { run(*accepted, 1); });
    run(*opened, 0);
    other.join();
    EXPECT_FALSE(pair.init->Done().Fired());
    EXPECT_FALSE(pair.resp->Done().Fired());
  }
}

TEST(Mux, ReaderGrantsWindowPer64KiB) {
  RawPeer p(false);
  Send(*p.peer, kOpen, 1, "bulk");
  auto s = p.sess->Accept();
  ASSERT_TRUE(s);
  Send(*p.peer, kData, 1, std::string(32768, 'a'));
  Send(*p.peer, kData, 1, std::string(32768, 'b'));
  ASSERT_EQ(ReadText(**s, 65535).size(), 65535u);
  p.Barrier();
  Frame f = ReadFrame(*p.peer);
  EXPECT_EQ(f.type, kPong) << "no window frame below 64 KiB";
  ASSERT_EQ(ReadText(**s, 1), "b");
  f = ReadFrame(*p.peer);
  EXPECT_EQ(f.type, kWindowUpdate);
  EXPECT_EQ(f.id, 1u);
  EXPECT_EQ(f.payload, U32(65536));
}

// Once the peer has ended its side, credit is of no use to it: reading what
// is left grants none. (A window frame sent then would wait for an
// acknowledgement from a peer that may already have gone, and keep a
// closing program waiting.)
TEST(Mux, NoWindowFramesAfterThePeerEndedItsSide) {
  RawPeer p(false);
  Send(*p.peer, kOpen, 1, "bulk");
  auto s = p.sess->Accept();
  ASSERT_TRUE(s);
  for (int i = 0; i < 4; ++i) Send(*p.peer, kData, 1, std::string(32768, 'a'));
  Send(*p.peer, kClose, 1, "");
  p.Barrier(1);
  ASSERT_EQ(ReadFrame(*p.peer).type, kPong);  // the close has been taken in
  EXPECT_EQ(ReadText(**s, 4 * 32768).size(), 4u * 32768);
  EXPECT_EQ(ReadErr(**s), "EOF");
  p.Barrier(2);
  EXPECT_EQ(ReadFrame(*p.peer).type, kPong) << "a window frame after the peer's close";
}

TEST(Mux, CloseSendsWhatTheStateCallsFor) {
  struct Case {
    const char* what;
    bool peerClosed;
    bool closeWrite;
    int wantType;  // 0: nothing
    std::string wantPayload;
  } cases[] = {
      {"open stream aborts", false, false, kReset, "closed"},
      {"after the peer's close", true, false, kClose, ""},
      {"after CloseWrite and the peer's close", true, true, 0, ""},
      {"after CloseWrite only", false, true, kReset, "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer p(false);
    Send(*p.peer, kOpen, 1, "x");
    auto s = p.sess->Accept();
    ASSERT_TRUE(s);
    if (c.closeWrite) {
      ASSERT_TRUE((*s)->CloseWrite());
      EXPECT_EQ(ReadFrame(*p.peer).type, kClose);
    }
    if (c.peerClosed) {
      Send(*p.peer, kClose, 1);
      EXPECT_EQ(ReadErr(**s), "EOF");
    }
    ASSERT_TRUE((*s)->Close());
    EXPECT_TRUE((*s)->Close());  // idempotent, sends nothing more
    p.Barrier();
    Frame f = ReadFrame(*p.peer);
    if (c.wantType == 0) {
      EXPECT_EQ(f.type, kPong);
    } else {
      EXPECT_EQ(f.type, c.wantType);
      EXPECT_EQ(f.id, 1u);
      EXPECT_EQ(f.payload, c.wantPayload);
      EXPECT_EQ(ReadFrame(*p.peer).type, kPong);
    }
    EXPECT_EQ(ReadErr(**s), "mux: closed");
  }
}

TEST(Mux, ResetReachesTheReader) {
  RawPeer p(false);
  Send(*p.peer, kOpen, 1, "j2534");
  Send(*p.peer, kOpen, 3, "scan");
  auto a = p.sess->Accept();
  auto b = p.sess->Accept();
  ASSERT_TRUE(a && b);
  Send(*p.peer, kReset, 1, "");
  Send(*p.peer, kReset, 3, "gone away");
  EXPECT_EQ(ReadErr(**a), "mux: stream j2534: reset by peer");
  EXPECT_EQ(ReadErr(**b), "mux: stream scan: gone away");
  auto w = (*a)->Write(AsBytes("late"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "mux: stream j2534: reset by peer");
  // Frames for a stream that is gone are ignored.
  Send(*p.peer, kData, 1, "ignored");
  Send(*p.peer, kWindowUpdate, 1, "bad");
  p.Barrier();
  EXPECT_EQ(ReadFrame(*p.peer).type, kPong);
  EXPECT_FALSE(p.sess->Done().Fired());
}

TEST(Mux, PingMeasuresAndTimesOut) {
  // Sessions that answer pings from the reader and through the control
  // task, alike and mixed.
  for (auto [initBuffered, respBuffered] : {std::pair{false, false}, {true, true}, {true, false}}) {
    Pair pair(1 << 16, {.BufferedConn = initBuffered}, {.BufferedConn = respBuffered});
    auto rtt = pair.init->Ping();
    ASSERT_TRUE(rtt) << rtt.error().Text();
    EXPECT_GE(rtt->count(), 0);
    EXPECT_TRUE(pair.resp->Ping());
  }
  RawPeer p(true, Options{.PingTimeout = 50ms, .Window = kWindow, .MaxDataPayload = kMaxPayload});
  auto r = p.sess->Ping();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mux: ping timed out");
  Frame ping = ReadFrame(*p.peer);
  ASSERT_EQ(ping.type, kPing);
  EXPECT_EQ(ping.payload, std::string("\0\0\0\0\0\0\0\1", 8));
  // The late pong is ignored; the next ping is answered.
  Send(*p.peer, kPong, 0, ping.payload);
  auto next = std::async(std::launch::async, [&] { return p.sess->Ping(); });
  Frame ping2 = ReadFrame(*p.peer);
  EXPECT_EQ(ping2.payload, std::string("\0\0\0\0\0\0\0\2", 8));
  Send(*p.peer, kPong, 0, ping2.payload);
  EXPECT_TRUE(next.get());
  EXPECT_FALSE(p.sess->Done().Fired());
}

// A link whose writes of data frames wait at a gate the test opens.
class GatedLink final : public base::Stream {
 public:
  explicit GatedLink(base::StreamPtr s) : s_(std::move(s)) {}
  base::Result<size_t> Read(base::MutableByteSpan b) override { return s_->Read(b); }
  base::Result<size_t> Write(base::ByteSpan b) override {
    if (!b.empty() && b[0] == kData) {
      std::unique_lock lk(mu_);
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
    }
    return s_->Write(b);
  }
  base::Status Close() override {
    Open();
    return s_->Close();
  }
  bool WaitForWriter() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return waiting_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  base::StreamPtr s_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false, open_ = false;
};

// Over a buffered link the reader answers pings itself, but never by waiting
// behind a write that holds the link: the reader would stop with it.
TEST(Mux, ReaderAnswersPingsWithoutWaitingForABlockedWrite) {
  auto [a, peer] = base::Pipe(1 << 20);
  auto link = std::make_shared<GatedLink>(a);
  Options opts = kFixed;
  opts.BufferedConn = true;
  auto sess = Session::New(link, true, opts);
  Send(*peer, kOpen, 2, "svc");
  auto s = sess->Accept();
  ASSERT_TRUE(s);
  auto writer = std::async(std::launch::async, [&] { return (*s)->Write(AsBytes("payload")); });
  ASSERT_TRUE(link->WaitForWriter());  // it holds the session's write lock now
  Send(*peer, kPing, 0, std::string("\0\0\0\0\0\0\0\x09", 8));
  Send(*peer, kData, 2, "x");
  // The reader went on to the data after the ping.
  auto got = std::async(std::launch::async, [&] {
    std::uint8_t b[1];
    auto r = (*s)->Read(b);
    return r && *r == 1 && b[0] == 'x';
  });
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready) << "the reader waited behind the blocked write";
  EXPECT_TRUE(got.get());
  // Once the write goes, the pong follows it.
  link->Open();
  EXPECT_TRUE(writer.get());
  Frame f = ReadFrame(*peer);
  EXPECT_EQ(f.type, kData);
  EXPECT_EQ(f.payload, "payload");
  f = ReadFrame(*peer);
  EXPECT_EQ(f.type, kPong);
  EXPECT_EQ(f.payload, std::string("\0\0\0\0\0\0\0\x09", 8));
  sess->Close();
}

// A session that ends on a bad frame right behind data for a stream lets go
// of everything (a stream kept for its wake-up would keep the session).
TEST(Mux, SessionEndedMidBlockIsFreed) {
  std::weak_ptr<Session> weak;
  {
    auto [a, peer] = base::Pipe(1 << 20);
    auto sess = Session::New(a, true, kFixed);
    weak = sess;
    base::Bytes block = EncodeFrame(kOpen, 2, AsBytes(std::string_view("svc")));
    base::Bytes data = EncodeFrame(kData, 2, AsBytes(std::string_view("x")));
    block.insert(block.end(), data.begin(), data.end());
    std::uint8_t head[kHeaderSize] = {kData};
    base::PutU32(head + 1, 2);
    base::PutU32(head + 5, static_cast<std::uint32_t>(kMaxPayload + 1));
    block.insert(block.end(), head, head + kHeaderSize);
    ASSERT_TRUE(base::WriteAll(*peer, block));
    ASSERT_TRUE(sess->Done().Wait(5s));
    sess->Close();
  }
  EXPECT_TRUE(weak.expired());
}

TEST(Mux, EndOfLinkEndsEverything) {
  RawPeer p(false);
  Send(*p.peer, kOpen, 1, "echo");
  Send(*p.peer, kData, 1, "tail");
  auto s = p.sess->Accept();
  ASSERT_TRUE(s);
  auto ping = std::async(std::launch::async, [&] { return p.sess->Ping(); });
  ASSERT_EQ(ReadFrame(*p.peer).type, kPing);
  ASSERT_TRUE(p.peer->Close());
  ASSERT_TRUE(p.sess->Done().Wait(5s));
  EXPECT_TRUE(base::Is(p.sess->Err().error(), base::ErrEOF));
  // Buffered data is still delivered, then the stream reports the end.
  EXPECT_EQ(ReadText(**s, 4), "tail");
  EXPECT_EQ(ReadErr(**s), "mux: closed");
  auto r = ping.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrClosed));
  for (auto res : {p.sess->Accept().error(), p.sess->Open("x").error(), (*s)->Write(AsBytes("x")).error()}) {
    EXPECT_TRUE(base::Is(res, ErrClosed)) << res.Text();
  }
}

TEST(Mux, LocalCloseRecordsNoError) {
  Pair pair;
  auto s = pair.init->Open("echo");
  ASSERT_TRUE(s);
  auto acc = std::async(std::launch::async, [&] { return pair.resp->Accept(); });
  ASSERT_TRUE(acc.get());
  pair.init->Close();
  EXPECT_TRUE(pair.init->Done().Fired());
  EXPECT_TRUE(pair.init->Err());
  EXPECT_EQ(ReadErr(**s), "mux: closed");
  // The other side sees its link end.
  ASSERT_TRUE(pair.resp->Done().Wait(5s));
  EXPECT_TRUE(base::Is(pair.resp->Err().error(), base::ErrEOF)) << pair.resp->Err().error().Text();
}

// Many streams both ways at once over a small pipe: each arrives whole and
// in order, and half-closes end each direction on its own.
TEST(Mux, ConcurrentStreamsStayIndependent) {
  Pair pair(4096);
  constexpr int kStreams = 6;
  constexpr size_t kBytes = 700000;
  auto pattern = [](int k, size_t i) { return static_cast<std::uint8_t>((i * 31 + k * 7) >> 3); };

  std::jthread server([&] {
    std::vector<std::jthread> echoes;
    for (int i = 0; i < kStreams; ++i) {
      auto s = pair.resp->Accept();
      if (!s) return;
      echoes.emplace_back([st = *s] {
        // Echo everything back, then half-close.
        auto n = base::Copy(*st, *st);
        EXPECT_TRUE(n) << n.error().Text();
        EXPECT_TRUE(st->CloseWrite());
      });
    }
  });

  std::vector<std::jthread> clients;
  for (int k = 0; k < kStreams; ++k) {
    clients.emplace_back([&, k] {
      auto s = pair.init->Open(fmt::format("echo{}", k));
      ASSERT_TRUE(s);
      StreamPtr st = *s;
      std::jthread writer([&] {
        std::vector<std::uint8_t> data(kBytes);
        for (size_t i = 0; i < kBytes; ++i) data[i] = pattern(k, i);
        EXPECT_TRUE(base::WriteAll(*st, data));
        EXPECT_TRUE(st->CloseWrite());
      });
      std::vector<std::uint8_t> got;
      std::vector<std::uint8_t> buf(10000);
      for (;;) {
        auto n = st->Read(buf);
        if (!n) {
          EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Text();
          break;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      ASSERT_EQ(got.size(), kBytes);
      for (size_t i = 0; i < kBytes; ++i) {
        if (got[i] != pattern(k, i)) FAIL() << "stream " << k << " differs at " << i;
      }
      EXPECT_TRUE(st->Close());
    });
  }
  clients.clear();
  server.join();
  EXPECT_FALSE(pair.init->Done().Fired());
}

// Thread creation throws; a session whose tasks cannot start ends at once
// with that error instead of letting the exception out.
TEST(Mux, SessionEndsWhenItsTasksCannotStart) {
  if (!threadfault::Supported()) GTEST_SKIP() << "thread creation cannot be made to fail here";
  for (int allow : {0, 1}) {  // no task at all; the reading task but not the control task
    auto [near, far] = base::Pipe();
    SessionPtr s;
    {
      threadfault::FailThreads fault(allow);
      s = Session::New(near, true);
    }
    ASSERT_TRUE(s->Done().Fired()) << allow;
    ASSERT_FALSE(s->Err());
    EXPECT_TRUE(s->Err().error().Text().starts_with("mux: cannot start a task: ")) << s->Err().error().Text();
    auto o = s->Open("echo");
    ASSERT_FALSE(o);
    EXPECT_TRUE(base::Is(o.error(), ErrClosed));
    s->Close();
  }
}

}  // namespace
}  // namespace vantrel::mux
