#include "resilient/resilient.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <random>
#include <thread>

#include "base/bytes.h"
#include "base/pipe.h"
#include "mux/testing/thread_fault.h"

namespace vantrel::resilient {
namespace {

using namespace std::chrono_literals;
using base::AsBytes;

// Keeps the size of every write the connection makes on its link.
class WriteLog final : public base::Stream {
 public:
  explicit WriteLog(base::StreamPtr s) : s_(std::move(s)) {}
  base::Result<size_t> Read(base::MutableByteSpan b) override { return s_->Read(b); }
  base::Result<size_t> Write(base::ByteSpan b) override {
    {
      std::lock_guard lk(mu_);
      sizes_.push_back(b.size());
    }
    return s_->Write(b);
  }
  base::Status Close() override { return s_->Close(); }
  std::vector<size_t> Sizes() {
    std::lock_guard lk(mu_);
    return sizes_;
  }

 private:
  base::StreamPtr s_;
  std::mutex mu_;
  std::vector<size_t> sizes_;
};

// Hands out one end of a fresh pipe per redial; the test speaks frames on
// the other end.
struct Dialer {
  std::shared_ptr<WriteLog> log;  // of the last link, when `logWrites`
  bool logWrites = false;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<base::StreamPtr> far;
  std::vector<base::TimePoint> calls;
  bool refuse = false;

  Redialer Fn() {
    return [this](const base::ContextPtr&) -> base::Result<base::StreamPtr> {
      std::lock_guard lk(mu);
      calls.push_back(base::Clock::now());
      cv.notify_all();
      if (refuse) return base::Fail(base::Error("dial: refused"));
      auto [near, other] = base::Pipe(1 << 20);
      far.push_back(other);
      if (logWrites) {
        log = std::make_shared<WriteLog>(near);
        return base::StreamPtr(log);
      }
      return near;
    };
  }
  base::StreamPtr Next() {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 5s, [&] { return !far.empty(); })) return nullptr;
    auto s = far.front();
    far.pop_front();
    return s;
  }
  size_t Calls() {
    std::lock_guard lk(mu);
    return calls.size();
  }
  bool WaitCalls(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return calls.size() >= n; });
  }
};

void Send(base::Stream& s, const base::Bytes& frame) { ASSERT_TRUE(base::WriteAll(s, frame)); }

// The next frame that is not a ping (pings depend on timing).
Frame Next(base::Stream& s) {
  for (;;) {
    auto f = ReadFrame(s);
    if (!f) return Frame{0, 0, base::Bytes(f.error().Text().begin(), f.error().Text().end())};
    if (f->type != kPing) return *f;
  }
}

std::string ReadN(base::Stream& s, size_t n) {
  std::string out(n, '\0');
  auto r = base::ReadFull(s, {reinterpret_cast<std::uint8_t*>(out.data()), n});
  return r ? out : "<" + r.error().Text() + ">";
}

ConnPtr MustNew(Options o, base::ContextPtr ctx = base::Context::Background()) {
  auto c = Conn::New(ctx, std::move(o));
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

TEST(Resilient, RedialIsRequired) {
  auto c = Conn::New(base::Context::Background(), Options{});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "resilient: Options.Redial is required");
}

TEST(Resilient, WritesAreCutIntoNumberedChunks) {
  Dialer d;
  auto c = MustNew({.Redial = d.Fn()});
  std::vector<std::uint8_t> data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(c->Write(data));  // buffered before any link is up
  auto peer = d.Next();
  ASSERT_TRUE(peer);
  Frame hello = Next(*peer);
  EXPECT_EQ(hello.type, kHello);
  EXPECT_EQ(hello.value, 0u);
  Send(*peer, EncodeU64(kHello, 0));
  size_t off = 0;
  for (auto [seq, size] : {std::pair{1u, 32768u}, {2u, 32768u}, {3u, 4464u}}) {
    Frame f = Next(*peer);
    ASSERT_EQ(f.type, kData);
    EXPECT_EQ(f.value, seq);
    ASSERT_EQ(f.payload.size(), size);
    EXPECT_TRUE(
        std::equal(f.payload.begin(), f.payload.end(), data.begin() + static_cast<std::ptrdiff_t>(off)));
    off += size;
  }
  c->Close();
}

// What one wake of the writing task finds leaves in as few writes as whole
// frames allow, each at most one 64 KiB record of the secure channel: a
// frame is never cut across two.
TEST(Resilient, FramesLeaveWholeAndTogether) {
  Dialer d;
  d.logWrites = true;
  auto c = MustNew({.Redial = d.Fn()});
  base::Bytes small(10, 1), full(kMaxChunk, 2);
  for (const auto* b : {&small, &full, &full, &small}) ASSERT_TRUE(c->Write(*b));  // before the link is up
  auto peer = d.Next();
  ASSERT_TRUE(peer);
  EXPECT_EQ(Next(*peer).type, kHello);
  Send(*peer, EncodeU64(kHello, 0));
  for (std::uint64_t seq = 1; seq <= 4; ++seq) {
    Frame f = Next(*peer);
    ASSERT_EQ(f.type, kData);
    EXPECT_EQ(f.value, seq);
  }
  size_t smallFrame = kDataHeaderSize + 10, fullFrame = kDataHeaderSize + kMaxChunk;
  EXPECT_EQ(d.log->Sizes(),
            (std::vector<size_t>{kControlFrameSize, smallFrame + fullFrame, fullFrame + smallFrame}));
  c->Close();
}

// Request and answer: the acknowledgement of each request rides along with
// the answer written right after it, rather than going out alone first
// (a record more on the wire and the writing task holding the link just as
// the answer wants it).
TEST(Resilient, AnswersCarryTheAcknowledgement) {
  Dialer d;
  d.logWrites = true;
  // A long ack delay, so that a loaded machine cannot make an answer late:
  // an acknowledgement goes out alone only when something cuts its wait short.
  auto c = MustNew({.Redial = d.Fn(), .AckDelay = 500ms});
  auto peer = d.Next();
  ASSERT_TRUE(peer);
  ASSERT_EQ(Next(*peer).type, kHello);
  Send(*peer, EncodeU64(kHello, 0));
  constexpr int kTrips = 50;
  for (std::uint64_t k = 1; k <= kTrips; ++k) {
    Send(*peer, EncodeData(k, AsBytes("q")));
    ASSERT_EQ(ReadN(*c, 1), "q");
    // The answer takes a moment, as it does behind the mux and a service,
    // well within the ack delay: the acknowledgement waits for it.
    std::this_thread::sleep_for(100us);
    ASSERT_TRUE(c->Write(AsBytes("a")));
    // Acknowledgements may come before the answer: skip them.
    Frame f = Next(*peer);
    while (f.type == kAck) f = Next(*peer);
    ASSERT_EQ(f.type, kData) << k;
    ASSERT_EQ(f.value, k);
  }
  auto sizes = d.log->Sizes();
  // The hello, then one write per answer. (A control frame of the same size
  // alone now and then is not the fault: with the old wait half of all
  // acknowledgements went alone.)
  auto alone = std::count(sizes.begin() + 1, sizes.end(), kControlFrameSize);
  EXPECT_LT(alone, 5) << "acknowledgements written alone";
  c->Close();
}

// Data a waiting reader takes and nobody answers is still acknowledged, by
// that reader when it comes back for more and the ack delay has passed (no
// heartbeat can carry it here).
TEST(Resilient, UnansweredDataIsAcknowledgedAfterTheDelay) {
  Dialer d;
  auto c = MustNew({.Redial = d.Fn(), .Heartbeat = 1h, .IdleTimeout = 2h, .AckDelay = 20ms});
  auto peer = d.Next();
  ASSERT_TRUE(peer);
  ASSERT_EQ(Next(*peer).type, kHello);
  Send(*peer, EncodeU64(kHello, 0));
  std::jthread reader([&] {
    std::uint8_t b[64];
    while (c->Read(b)) {
    }
  });
  for (std::uint64_t k = 1; k <= 3; ++k) {
    Send(*peer, EncodeData(k, AsBytes("q")));
    auto next = std::async(std::launch::async, [&] { return Next(*peer); });
    if (next.wait_for(5s) != std::future_status::ready) {
      (void)peer->Close();
      c->Close();
      FAIL() << "data " << k << " never acknowledged";
    }
    Frame f = next.get();
    EXPECT_EQ(f.type, kAck);
    EXPECT_EQ(f.value, k);
  }
  c->Close();
}

TEST(Resilient, NewLinkResendsWhatThePeerLacks) {
  Dialer d;
  auto c = MustNew({.Redial = d.Fn()});
  std::string five;
  for (char ch = 'a'; ch <= 'e'; ++ch) five += std::string(kMaxChunk, ch);
  ASSERT_TRUE(c->Write(AsBytes(five)));

  auto first = d.Next();
  ASSERT_EQ(Next(*first).type, kHello);
  Send(*first, EncodeU64(kHello, 0));
  for (std::uint64_t seq = 1; seq <= 5; ++seq) ASSERT_EQ(Next(*first).value, seq);
  Send(*first, EncodeData(1, AsBytes("from peer")));
  Frame ack = Next(*first);
  EXPECT_EQ(ack.type, kAck);
  EXPECT_EQ(ack.value, 1u);
  Send(*first, EncodeU64(kAck, 2));
  EXPECT_EQ(ReadN(*c, 9), "from peer");
  ASSERT_TRUE(first->Close());  // the relay drops the link

  auto second = d.Next();
  ASSERT_TRUE(second);
  Frame hello = Next(*second);
  EXPECT_EQ(hello.type, kHello);
  EXPECT_EQ(hello.value, 1u) << "the hello carries what was received in order";
  // The peer got up to 3 although it acknowledged only 2.
  Send(*second, EncodeU64(kHello, 3));
  for (std::uint64_t seq : {4u, 5u}) {
    Frame f = Next(*second);
    ASSERT_EQ(f.type, kData);
    EXPECT_EQ(f.value, seq);
    EXPECT_EQ(f.payload.front(), 'a' + seq - 1);
  }
  auto [drops, when] = c->Drops();
  EXPECT_EQ(drops, 1u);
  EXPECT_NE(when, base::TimePoint{});
  // A resend the receiver already has is acknowledged again, not delivered twice.
  Send(*second, EncodeData(1, AsBytes("from peer")));
  EXPECT_EQ(Next(*second).value, 1u);
  Send(*second, EncodeData(2, AsBytes("!")));
  EXPECT_EQ(ReadN(*c, 1), "!");
  c->Close();
}

TEST(Resilient, ProtocolViolationsEndTheConnection) {
  base::Bytes oversized = EncodeData(1, {});
  base::PutU32(oversized.data() + 9, 32769);
  struct Case {
    const char* what;
    std::vector<base::Bytes> frames;
    std::string before;  // delivered before the error
  } cases[] = {
      {"first frame is data", {EncodeData(1, AsBytes("x"))}, ""},
      {"sequence gap",
       {EncodeU64(kHello, 0), EncodeData(1, AsBytes("ok")), EncodeData(3, AsBytes("x"))},
       "ok"},
      {"oversized data", {EncodeU64(kHello, 0), oversized}, ""},
      {"unknown type", {EncodeU64(kHello, 0), EncodeU64(6, 0)}, ""},
      {"ack of data never sent", {EncodeU64(kHello, 0), EncodeU64(kAck, 5)}, ""},
      {"hello beyond what was sent", {EncodeU64(kHello, 3)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dialer d;
    auto conn = MustNew({.Redial = d.Fn()});
    auto peer = d.Next();
    for (const auto& f : c.frames) Send(*peer, f);
    if (!c.before.empty()) {
      EXPECT_EQ(ReadN(*conn, c.before.size()), c.before);
    }
    std::uint8_t buf[8];
    auto r = conn->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrProtocol));
    EXPECT_EQ(r.error().Text(), "resilient: protocol error");
    auto w = conn->Write(AsBytes("x"));
    ASSERT_FALSE(w);
    EXPECT_TRUE(base::Is(w.error(), ErrProtocol));
    EXPECT_EQ(d.Calls(), 1u) << "a protocol error is not redialled";
    EXPECT_EQ(conn->Drops().first, 0u);
    conn->Close();
  }
}

TEST(Resilient, SilentLinkIsAbandonedAndRedialled) {
  Dialer d;
  const auto idle = 60ms;
  auto c = MustNew({.Redial = d.Fn(), .Heartbeat = 15ms, .IdleTimeout = idle});
  auto peer = d.Next();
  ASSERT_EQ(Next(*peer).type, kHello);
  Send(*peer, EncodeU64(kHello, 0));
  auto up = base::Clock::now();
  // Pings come every heartbeat, counted from 1 on each link; nobody answers.
  std::vector<std::uint64_t> tokens;
  for (;;) {
    auto f = ReadFrame(*peer);
    if (!f) break;
    if (f->type == kPing) tokens.push_back(f->value);
  }
  EXPECT_GE(base::Clock::now() - up, idle);
  ASSERT_GE(tokens.size(), 2u);
  for (size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(tokens[i], i + 1);
  auto again = d.Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(Next(*again).type, kHello);
  EXPECT_EQ(c->Drops().first, 1u);
  c->Close();
}

TEST(Resilient, AnsweredPingsKeepAnIdleLink) {
  Dialer d;
  // The pings are answered for several idle time-outs in a row; the
  // time-out is long enough that a loaded machine cannot make an answer late.
  constexpr auto kIdle = 300ms;
  auto c = MustNew({.Redial = d.Fn(), .Heartbeat = 20ms, .IdleTimeout = kIdle});
  struct Closer {
    ConnPtr c;
    ~Closer() { c->Close(); }  // also when an assertion ends the test early
  } closer{c};
  auto peer = d.Next();
  ASSERT_EQ(Next(*peer).type, kHello);
  Send(*peer, EncodeU64(kHello, 0));
  int pongs = 0;
  const auto until = base::Clock::now() + 3 * kIdle;
  while (pongs < 15 || base::Clock::now() < until) {
    auto f = ReadFrame(*peer);
    ASSERT_TRUE(f) << f.error().Text();
    if (f->type == kPing) {
      Send(*peer, EncodeU64(kPong, f->value));
      ++pongs;
    }
  }
  EXPECT_EQ(c->Drops().first, 0u);
  EXPECT_EQ(d.Calls(), 1u);
  // And the link answers the peer's pings with the same token.
  Send(*peer, EncodeU64(kPing, 0xabcdef));
  for (;;) {
    Frame f = Next(*peer);
    ASSERT_NE(f.type, 0);
    if (f.type == kPong) {
      EXPECT_EQ(f.value, 0xabcdefu);
      break;
    }
  }
  c->Close();
}

TEST(Resilient, FailingRedialsBackOff) {
  Dialer d;
  d.refuse = true;
  auto c = MustNew({.Redial = d.Fn(), .MaxBackoff = 80ms, .InitialBackoff = 10ms});
  ASSERT_TRUE(d.WaitCalls(9));
  c->Close();
  std::vector<base::Duration> want = {10ms, 20ms, 40ms, 80ms, 80ms, 80ms, 80ms, 80ms};
  std::lock_guard lk(d.mu);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_GE(d.calls[i + 1] - d.calls[i], want[i]) << "pause " << i;
  }
  // Uncapped doubling would take 2.55 s for these pauses; capped it is 0.47 s.
  EXPECT_LT(d.calls[8] - d.calls[0], 1500ms);
  // A refused dial is not a drop.
  EXPECT_EQ(c->Drops().first, 0u);
}

TEST(Resilient, WritersWaitForAcknowledgements) {
  Dialer d;
  auto c = MustNew({.Redial = d.Fn(), .MaxBuffer = 100000});
  auto peer = d.Next();
  ASSERT_EQ(Next(*peer).type, kHello);
  Send(*peer, EncodeU64(kHello, 0));
  std::vector<std::uint8_t> chunk(kMaxChunk, 'x');
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->Write(chunk));  // 98304 bytes fit
  auto blocked = std::async(std::launch::async, [&] { return c->Write(chunk); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  Send(*peer, EncodeU64(kAck, 1));
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  // Full again; Close wakes the writer.
  auto waiting = std::async(std::launch::async, [&] { return c->Write(chunk); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  c->Close();
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "resilient: connection closed");
}

TEST(Resilient, ReadAfterCloseDrainsThenEnds) {
  Dialer d;
  auto c = MustNew({.Redial = d.Fn()});
  auto peer = d.Next();
  ASSERT_EQ(Next(*peer).type, kHello);
  Send(*peer, EncodeU64(kHello, 0));
  Send(*peer, EncodeData(1, AsBytes("kept")));
  ASSERT_EQ(Next(*peer).type, kAck);  // it has arrived
  c->Close();
  EXPECT_EQ(ReadN(*c, 4), "kept");
  EXPECT_EQ(ReadN(*c, 1), "<EOF>");
  EXPECT_EQ(c->Write(AsBytes("x")).error().Text(), "resilient: connection closed");
  EXPECT_EQ(Next(*peer).type, 0) << "the link was closed";
}

TEST(Resilient, CancelledContextEndsWithoutError) {
  Dialer d;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto c = MustNew({.Redial = d.Fn()}, ctx);
  auto peer = d.Next();  // the peer never says hello
  ASSERT_TRUE(peer);
  auto reader = std::async(std::launch::async, [&] { return ReadN(*c, 1); });
  ctx->Cancel();
  EXPECT_EQ(reader.get(), "<EOF>");
  EXPECT_EQ(c->Write(AsBytes("x")).error().Text(), "resilient: connection closed");
  c->Close();
  EXPECT_EQ(c->Drops().first, 0u);
}

// Two connections meeting through a pipe "relay" that pairs one redial of
// each side per link.
class Room {
 public:
  Redialer Side(int i) {
    return [this, i](const base::ContextPtr& ctx) -> base::Result<base::StreamPtr> {
      std::unique_lock lk(mu_);
      if (waiting_[1 - i]) {
        auto [a, b] = base::Pipe(64 * 1024);
        *waiting_[1 - i] = b;
        waiting_[1 - i] = nullptr;
        cur_ = {a, b};
        cv_.notify_all();
        return a;
      }
      base::StreamPtr mine;
      waiting_[i] = &mine;
      while (!mine) {
        if (ctx->IsDone()) {
          waiting_[i] = nullptr;
          return base::Fail(base::ErrCanceled);
        }
        cv_.wait_for(lk, 5ms);
      }
      return mine;
    };
  }
  void Drop() {
    std::pair<base::StreamPtr, base::StreamPtr> cur;
    {
      std::lock_guard lk(mu_);
      cur = cur_;
    }
    if (cur.first) (void)cur.first->Close();
    if (cur.second) (void)cur.second->Close();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  base::StreamPtr* waiting_[2] = {};
  std::pair<base::StreamPtr, base::StreamPtr> cur_;
};

TEST(Resilient, NothingIsLostAcrossManyDrops) {
  Room room;
  auto a = MustNew({.Redial = room.Side(0)});
  auto b = MustNew({.Redial = room.Side(1)});
  constexpr size_t kBytes = 6 << 20;
  auto pattern = [](int side, size_t i) { return static_cast<std::uint8_t>((i * 131 + side) >> 5); };

  std::atomic<bool> done{false};
  std::jthread dropper([&] {
    std::mt19937 rng(7);
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3 + rng() % 12));
      room.Drop();
    }
  });
  auto transfer = [&](ConnPtr from, ConnPtr to, int side) {
    std::jthread writer([&] {
      std::mt19937 rng(side);
      std::vector<std::uint8_t> data(kBytes);
      for (size_t i = 0; i < kBytes; ++i) data[i] = pattern(side, i);
      for (size_t off = 0; off < kBytes;) {
        size_t n = std::min<size_t>(1 + rng() % 100000, kBytes - off);
        ASSERT_TRUE(from->Write({data.data() + off, n}));
        off += n;
      }
    });
    std::vector<std::uint8_t> buf(50000);
    for (size_t got = 0; got < kBytes;) {
      auto n = to->Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      for (size_t k = 0; k < *n; ++k) {
        ASSERT_EQ(buf[k], pattern(side, got + k)) << "side " << side << " byte " << got + k;
      }
      got += *n;
    }
  };
  std::jthread ab([&] { transfer(a, b, 0); });
  std::jthread ba([&] { transfer(b, a, 1); });
  ab.join();
  ba.join();
  done = true;
  dropper.join();
  EXPECT_TRUE(a->WaitAcknowledged(10s));
  EXPECT_GT(a->Drops().first, 0u);
  EXPECT_GT(b->Drops().first, 0u);
  a->Close();
  b->Close();
}

// Thread creation throws; the connection turns that into an error: New
// fails without its run task, and a link whose tasks cannot start ends the
// connection with that error.
TEST(Resilient, TasksThatCannotStartAreErrors) {
  if (!threadfault::Supported()) GTEST_SKIP() << "thread creation cannot be made to fail here";
  Dialer d;
  {
    threadfault::FailThreads fault(0);
    auto c = Conn::New(base::Context::Background(), {.Redial = d.Fn()});
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Text().starts_with("resilient: cannot start a task: ")) << c.error().Text();
  }
  threadfault::FailThreads fault(1);  // the run task only
  auto c = MustNew({.Redial = d.Fn()});
  ASSERT_TRUE(c);
  std::uint8_t buf[16];
  auto r = c->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("resilient: cannot start a task: ")) << r.error().Text();
  EXPECT_EQ(d.Calls(), 1u) << "no redial after such a failure";
  c->Close();
}

}  // namespace
}  // namespace vantrel::resilient
