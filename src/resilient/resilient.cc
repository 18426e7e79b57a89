#include "resilient/resilient.h"

#include "base/bytes.h"
#include "base/mutex.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>

namespace vantrel::resilient {

const base::Error ErrConnClosed = base::Error::Sentinel("resilient: connection closed");

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultHeartbeat = 5s;
constexpr base::Duration kDefaultIdleTimeout = 15s;
constexpr std::int64_t kDefaultMaxBuffer = 4 << 20;
constexpr base::Duration kDefaultMaxBackoff = 5s;
constexpr base::Duration kDefaultInitialBackoff = 200ms;
constexpr base::Duration kDefaultAckDelay = 1ms;

Options withDefaults(Options o) {
  if (o.Heartbeat <= base::Duration::zero()) o.Heartbeat = kDefaultHeartbeat;
  if (o.IdleTimeout <= base::Duration::zero()) o.IdleTimeout = kDefaultIdleTimeout;
  if (o.MaxBuffer <= 0) o.MaxBuffer = kDefaultMaxBuffer;
  if (o.MaxBackoff <= base::Duration::zero()) o.MaxBackoff = kDefaultMaxBackoff;
  if (o.InitialBackoff <= base::Duration::zero()) o.InitialBackoff = kDefaultInitialBackoff;
  if (o.AckDelay <= base::Duration::zero()) o.AckDelay = kDefaultAckDelay;
  return o;
}

// Starts a task; thread creation throws, and no exception may leave the
// package, so a failure becomes an error value.
// Without its tasks a connection cannot go on: such a failure ends it.
const base::Error errNoTask = base::Error::Sentinel("resilient: cannot start a task");

template <typename F>
base::Result<std::thread> startTask(F&& fn) {
  try {
    return std::thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return base::Fail(base::Errorf("resilient: cannot start a task: {}", e.what()).As(errNoTask));
  }
}

struct dataFrame {
  std::uint64_t seq;
  // Shared, so that the writing task sends it without copying it under the
  // lock and an acknowledgement can drop it while it is being written.
  std::shared_ptr<const base::Bytes> payload;
};

}  // namespace

// The Conn's own functions are declared in the header, where Impl is
// incomplete: the annotations there cannot name these locks. The guarded
// fields and the helpers here that expect a lock carry them.
struct Conn::Impl {
  // Set before the run task starts and only read after that (the wakes are
  // for any thread).
  Options opts;
  base::ContextPtr ctx;
  base::Context::Registration ctxReg;
  base::Wake wake;      // nudges the writing task of the current link
  base::Wake dropWake;  // raised after each drop, for whoever watches them

  mutable base::Mutex mu;
  base::CondVar readCond, writeCond, ackCond;
  std::deque<dataFrame> sendBuf VANTREL_GUARDED_BY(mu);
  std::uint64_t nextSeq VANTREL_GUARDED_BY(mu) = 0;  // last sequence number assigned
  std::int64_t unacked VANTREL_GUARDED_BY(mu) = 0;   // payload bytes in sendBuf
  std::uint64_t peerAcked VANTREL_GUARDED_BY(mu) = 0;
  std::uint64_t sentSeq VANTREL_GUARDED_BY(mu) = 0;
  std::uint64_t lastRecv VANTREL_GUARDED_BY(mu) = 0;
  std::uint64_t ackSent VANTREL_GUARDED_BY(mu) = 0;  // highest value written in an ack frame
  base::Bytes recvBuf VANTREL_GUARDED_BY(mu);        // from recvOff on
  size_t recvOff VANTREL_GUARDED_BY(mu) = 0;
  bool ackDue VANTREL_GUARDED_BY(mu) = false;
  base::TimePoint ackDueSince VANTREL_GUARDED_BY(mu){};  // when ackDue last became true
  // The writing task has been told of the acknowledgement due. Until then a
  // reader that was waiting when the data came owns it: it sends it once
  // it runs out of data again and the ack delay has passed without an
  // answer carrying it (no wake-up of the writing task for an answered
  // request, one instead of two for an unanswered one).
  bool ackNudged VANTREL_GUARDED_BY(mu) = false;
  int readersWaiting VANTREL_GUARDED_BY(mu) = 0;  // callers of Read waiting for data
  bool pongDue VANTREL_GUARDED_BY(mu) = false;
  std::uint64_t pongTok VANTREL_GUARDED_BY(mu) = 0;
  bool pingDue VANTREL_GUARDED_BY(mu) = false;
  std::uint64_t pingTok VANTREL_GUARDED_BY(mu) = 0;
  base::StreamPtr curLink VANTREL_GUARDED_BY(mu);
  bool linkUp VANTREL_GUARDED_BY(mu) = false;
  base::TimePoint lastActivity VANTREL_GUARDED_BY(mu){};
  bool closed VANTREL_GUARDED_BY(mu) = false;
  std::optional<base::Error> err VANTREL_GUARDED_BY(mu);
  std::uint64_t drops VANTREL_GUARDED_BY(mu) = 0;
  base::TimePoint lastDrop VANTREL_GUARDED_BY(mu){};

  base::Mutex tmu;
  std::thread runTask VANTREL_GUARDED_BY(tmu);

  // Held by whoever writes on the current link: its writing task, or a
  // caller of Write that found the link free and writes what is due itself
  // (a hand-off to the writing task less). The buffers below are its own.
  base::Mutex lmu;
  std::vector<dataFrame> pending VANTREL_GUARDED_BY(lmu);
  base::Bytes out VANTREL_GUARDED_BY(lmu);

  // Writes what is due on `link`, if it is still the current one. False
  // when the write failed (the link is then closed).
  static bool writePending(Impl& s, const base::StreamPtr& link) VANTREL_REQUIRES(s.lmu)
      VANTREL_EXCLUDES(s.mu);

  // Drops what the peer has acknowledged up to `a`.
  void trimLocked(std::uint64_t a) VANTREL_REQUIRES(mu) {
    if (a <= peerAcked) return;
    peerAcked = a;
    while (!sendBuf.empty() && sendBuf.front().seq <= a) {
      unacked -= static_cast<std::int64_t>(sendBuf.front().payload->size());
      sendBuf.pop_front();
    }
    sentSeq = std::max(sentSeq, peerAcked);
    writeCond.NotifyAll();
    if (sendBuf.empty()) ackCond.NotifyAll();
  }

  void wakeAllLocked() VANTREL_REQUIRES(mu) {
    readCond.NotifyAll();
    writeCond.NotifyAll();
    ackCond.NotifyAll();
  }
};

Conn::Conn(Private, Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = withDefaults(std::move(opts));
}

Conn::~Conn() {
  // Reached only after the run task let go of the connection (it may be the
  // one running this destructor).
  if (impl_->runTask.joinable()) impl_->runTask.detach();
}

base::Result<std::shared_ptr<Conn>> Conn::New(const base::ContextPtr& ctx, Options opts) {
  if (!opts.Redial) return base::Fail(base::Error("resilient: Options.Redial is required"));
  auto c = std::make_shared<Conn>(Private{}, std::move(opts));
  c->impl_->ctx = base::Context::WithCancel(ctx ? ctx : base::Context::Background());
  std::weak_ptr<Conn> weak = c;
  c->impl_->ctxReg = c->impl_->ctx->OnDone([weak] {
    if (auto self = weak.lock()) {
      auto e = self->impl_->ctx->Err();
      self->fail(e ? std::nullopt : std::optional<base::Error>(e.error()));
    }
  });
  base::MutexLock lk(c->impl_->tmu);
  auto task = startTask([c] { c->run(); });
  if (!task) {
    c->impl_->ctxReg.Reset();
    c->impl_->ctx->Cancel();
    return base::Fail(task.error());
  }
  c->impl_->runTask = std::move(*task);
  return c;
}

void Conn::fail(std::optional<base::Error> err) {
  base::StreamPtr link;
  {
    base::MutexLock lk(impl_->mu);
    if (!impl_->closed) {
      impl_->closed = true;
      if (err && !impl_->err && !base::Is(*err, base::ErrCanceled)) impl_->err = std::move(err);
      link = impl_->curLink;
    }
    impl_->wakeAllLocked();
  }
  if (link) (void)link->Close();
  impl_->ctx->Cancel();
  impl_->wake.Notify();
}

base::Status Conn::Close() {
  base::StreamPtr link;
  {
    base::MutexLock lk(impl_->mu);
    if (!impl_->closed) {
      impl_->closed = true;
      link = impl_->curLink;
    }
    impl_->wakeAllLocked();
  }
  if (link) (void)link->Close();
  impl_->ctx->Cancel();
  impl_->wake.Notify();
  base::MutexLock lk(impl_->tmu);
  if (impl_->runTask.joinable() && impl_->runTask.get_id() != std::this_thread::get_id()) {
    impl_->runTask.join();
  }
  return {};
}

std::pair<std::uint64_t, base::TimePoint> Conn::Drops() const {
  base::MutexLock lk(impl_->mu);
  return {impl_->drops, impl_->lastDrop};
}

base::Waitable& Conn::DropNotice() { return impl_->dropWake; }

bool Conn::WaitAcknowledged(base::Duration timeout) {
  Impl& s = *impl_;
  base::UniqueLock lk(s.mu);
  bool ok = s.ackCond.WaitFor(lk, timeout, [&]() VANTREL_REQUIRES(s.mu) {
    return s.closed || (s.sendBuf.empty() && s.ackSent == s.lastRecv && !s.ackDue);
  });
  return ok && !s.closed;
}

base::Result<size_t> Conn::Write(base::ByteSpan data) {
  if (data.empty()) return 0;
  Impl& s = *impl_;
  base::UniqueLock lk(s.mu);
  for (size_t off = 0; off < data.size(); off += kMaxChunk) {
    size_t n = std::min(kMaxChunk, data.size() - off);
    auto size = static_cast<std::int64_t>(n);
    auto room = [&]() VANTREL_REQUIRES(s.mu) {
      return s.closed || s.unacked == 0 || s.unacked + size <= s.opts.MaxBuffer;
    };
    if (!room()) {
      // What is buffered must go out before room frees, and an
      // acknowledgement this caller may owe as a reader with it: the peer
      // may be waiting for room too.
      s.ackNudged = true;
      s.wake.Notify();
      s.writeCond.Wait(lk, room);
    }
    if (s.closed) return base::Fail(s.err ? *s.err : ErrConnClosed);
    auto chunk = std::make_shared<const base::Bytes>(data.begin() + static_cast<std::ptrdiff_t>(off),
                                                     data.begin() + static_cast<std::ptrdiff_t>(off + n));
    s.sendBuf.push_back({++s.nextSeq, std::move(chunk)});
    s.unacked += size;
  }
  // Write it at once when nobody else is writing on the link; otherwise the
  // writing task takes it.
  base::StreamPtr link = s.linkUp ? s.curLink : nullptr;
  lk.unlock();
  if (!link || !s.lmu.try_lock()) {
    s.wake.Notify();
    return data.size();
  }
  (void)Impl::writePending(s, link);  // a failed link ends through its reading task
  s.lmu.unlock();
  return data.size();
}

base::Result<size_t> Conn::Read(base::MutableByteSpan out) {
  if (out.empty()) return 0;
  Impl& s = *impl_;
  base::UniqueLock lk(s.mu);
  while (s.recvBuf.size() == s.recvOff) {
    if (s.closed) return base::Fail(s.err ? *s.err : base::ErrEOF);
    // An acknowledgement this reader owes bounds its wait.
    std::optional<base::TimePoint> ackBy;
    if (s.ackDue && !s.ackNudged) {
      ackBy = s.ackDueSince + s.opts.AckDelay;
      if (base::Clock::now() >= *ackBy) {
        // Sent on the link if it is free (the writing task takes it
        // otherwise), without the lock meanwhile.
        base::StreamPtr link = s.linkUp ? s.curLink : nullptr;
        if (link) {
          lk.unlock();
          if (s.lmu.try_lock()) {
            // A failed link ends through its reading task.
            (void)Impl::writePending(s, link);
            s.lmu.unlock();
          }
          lk.lock();
        }
        // Still due: someone else is writing (and may have collected before
        // it fell due), or there is no link (the next one's first write
        // carries it).
        if (s.ackDue && !s.ackNudged) {
          s.ackNudged = true;
          s.wake.Notify();
        }
        continue;
      }
    }
    ++s.readersWaiting;
    if (ackBy) {
      s.readCond.WaitUntil(lk, *ackBy);
    } else {
      s.readCond.Wait(lk);
    }
    --s.readersWaiting;
  }
  size_t n = std::min(out.size(), s.recvBuf.size() - s.recvOff);
  std::copy_n(s.recvBuf.begin() + static_cast<std::ptrdiff_t>(s.recvOff), n, out.begin());
  s.recvOff += n;
  if (s.recvOff == s.recvBuf.size()) {
    s.recvBuf.clear();
    s.recvOff = 0;
  }
  return n;
}

void Conn::run() {
  Impl& s = *impl_;
  base::Duration backoff = s.opts.InitialBackoff;
  for (;;) {
    {
      base::MutexLock lk(s.mu);
      if (s.closed) return;
    }
    auto link = s.opts.Redial(s.ctx);
    if (!link) {
      // The redial error itself is not kept: a later redial may succeed.
      if (s.ctx->IsDone() || !base::Sleep(s.ctx, backoff)) {
        auto e = s.ctx->Err();
        fail(e ? std::nullopt : std::optional<base::Error>(e.error()));
        return;
      }
      backoff = std::min(s.opts.MaxBackoff, 2 * backoff);
      continue;
    }
    auto ended = serve(*link);
    {
      base::MutexLock lk(s.mu);
      if (s.closed) return;
    }
    if (!ended && (base::Is(ended.error(), ErrProtocol) || base::Is(ended.error(), errNoTask))) {
      fail(ended.error());
      return;
    }
    {
      base::MutexLock lk(s.mu);
      ++s.drops;
      s.lastDrop = base::Clock::now();
    }
    s.dropWake.Notify();
    backoff = s.opts.InitialBackoff;  // the first redial after a drop is immediate
  }
}

base::Status Conn::serve(const base::StreamPtr& link) {
  Impl& s = *impl_;
  // Close and the end of the context reach a link in every phase this way.
  auto closeOnDone = base::CloseOnDone(s.ctx, link);
  std::uint64_t mine = 0;
  {
    base::MutexLock lk(s.mu);
    mine = s.lastRecv;
  }

  // Hello both ways at once. A peer that never says hello is given the idle
  // time-out, as a silent link would be.
  base::Status wrote;
  auto helloWriter = startTask([&] {
    auto w = link->Write(EncodeU64(kHello, mine));
    if (!w) {
      wrote = base::Fail(w.error());
      (void)link->Close();
    }
  });
  if (!helloWriter) {
    (void)link->Close();
    return base::Fail(helloWriter.error());
  }
  base::Timer helloLimit(s.opts.IdleTimeout, [link] { (void)link->Close(); });
  // One reader for the whole link: what arrived with the hello stays in it.
  FrameReader frames(*link);
  auto first = frames.Next();
  helloLimit.Stop();
  if (!first || first->type != kHello) (void)link->Close();
  helloWriter->join();
  if (!first) return base::Fail(first.error());
  if (first->type != kHello) return base::Fail(ErrProtocol);
  if (!wrote) return wrote;

  std::uint64_t peerHas = first->value;
  {
    base::MutexLock lk(s.mu);
    if (s.closed) {
      (void)link->Close();
      return base::Fail(ErrConnClosed);
    }
    // A peer claiming more than was ever sent, or less than it already
    // acknowledged, is not the peer of this connection: going on would
    // silently skip data.
    if (peerHas > s.nextSeq || peerHas < s.peerAcked) {
      (void)link->Close();
      return base::Fail(ErrProtocol);
    }
    s.trimLocked(peerHas);
    s.sentSeq = peerHas;
    // Our hello told the peer what we have, as an ack would have.
    s.ackSent = std::max(s.ackSent, mine);
    s.ackCond.NotifyAll();
    s.curLink = link;
    s.linkUp = true;
    s.lastActivity = base::Clock::now();
    s.pingTok = 0;
    s.pingDue = false;
  }
  s.wake.Notify();

  base::Signal stop;
  base::Status ended;
  auto writer = startTask([&] { writeLoop(link, stop); });
  base::Result<std::thread> heartbeat = base::Fail(base::ErrCanceled);
  if (writer) heartbeat = startTask([&] { heartbeatLoop(link, stop); });
  if (!writer) {
    ended = base::Fail(writer.error());
  } else if (!heartbeat) {
    ended = base::Fail(heartbeat.error());
  } else {
    ended = readLoop(frames);
  }
  stop.Fire();
  (void)link->Close();
  if (writer) writer->join();
  if (heartbeat) heartbeat->join();
  {
    base::MutexLock lk(s.mu);
    s.linkUp = false;
    if (s.curLink == link) s.curLink.reset();
  }
  return ended;
}

base::Status Conn::readLoop(FrameReader& frames) {
  Impl& s = *impl_;
  for (;;) {
    auto f = frames.Next();
    if (!f) return base::Fail(f.error());
    // Every frame already in hand is handled under one lock, with one wake
    // of the reader and at most one of the writing task. Only an ack or a
    // pong to send concerns the writing task, and an ack only when none was
    // due yet: an idle link wakes it once per frame that needs an answer.
    bool answer = false;
    bool delivered = false;
    {
      base::MutexLock lk(s.mu);
      s.lastActivity = base::Clock::now();
      for (;;) {
        switch (f->type) {
          case kHello:
          case kPong:
            break;
          case kData:
            if (f->value == s.lastRecv + 1) {
              if (s.recvOff > 0 && s.recvOff >= s.recvBuf.size() / 2) {
                s.recvBuf.erase(s.recvBuf.begin(),
                                s.recvBuf.begin() + static_cast<std::ptrdiff_t>(s.recvOff));
                s.recvOff = 0;
              }
              s.recvBuf.insert(s.recvBuf.end(), f->payload.begin(), f->payload.end());
              s.lastRecv = f->value;
              if (!s.ackDue) s.ackDueSince = s.lastActivity;
              s.ackDue = delivered = true;
            } else if (f->value <= s.lastRecv) {
              // A resend of what we have: acknowledge it again.
              if (!s.ackDue) s.ackDueSince = s.lastActivity;
              s.ackDue = true;
            } else {
              return base::Fail(ErrProtocol);
            }
            break;
          case kAck:
            // An acknowledgement of data never sent would drop data unsent.
            if (f->value > s.nextSeq) return base::Fail(ErrProtocol);
            s.trimLocked(f->value);
            break;
          case kPing:
            s.pongDue = answer = true;
            s.pongTok = f->value;
            break;
        }
        if (!frames.HasFrame()) break;
        f = frames.Next();
        if (!f) break;  // handed out with the next call
      }
      // The writing task learns of an acknowledgement once, and not at all
      // when a waiting reader takes the data (that reader owns it).
      if (s.ackDue && !s.ackNudged && !(delivered && s.readersWaiting > 0)) {
        s.ackNudged = answer = true;
      }
    }
    // After the unlock: a reader woken under the lock would only wait for it.
    if (delivered) s.readCond.NotifyAll();
    if (answer) s.wake.Notify();
    if (!f) return base::Fail(f.error());
  }
}

namespace {
// The most one write on the link carries: one record of the secure channel.
// Frames are never cut across writes, so a record holds whole frames only.
constexpr size_t kMaxWrite = 65536;

void putU64Frame(base::Bytes& out, std::uint8_t type, std::uint64_t value) {
  std::uint8_t f[kControlFrameSize];
  f[0] = type;
  base::PutU64(f + 1, value);
  out.insert(out.end(), f, f + kControlFrameSize);
}
}  // namespace

void Conn::writeLoop(const base::StreamPtr& link, base::Signal& stop) {
  Impl& s = *impl_;
  // An acknowledgement alone waits a moment for data to ride along with: an
  // answer written meanwhile carries it, and a busy stream of data is
  // acknowledged once per moment rather than once per record. The moment
  // runs from when the acknowledgement fell due: a wake-up that brings only
  // another acknowledgement does not cut it short.
  bool acking = false;  // an acknowledgement alone is due at ackBy
  base::TimePoint ackBy{};
  for (;;) {
    std::optional<base::Duration> wait;
    if (acking) wait = std::max(ackBy - base::Clock::now(), base::Duration::zero());
    if (base::WaitAny({&s.wake, &stop}, wait) == 1) return;
    {
      base::MutexLock lk(s.mu);
      if (s.closed) return;
      bool data = !s.sendBuf.empty() && s.sendBuf.back().seq > s.sentSeq;
      if (!s.pongDue && !s.pingDue && !data) {
        if (!s.ackDue) {
          acking = false;  // what was due went out with a caller's write
          continue;
        }
        acking = true;
        ackBy = s.ackDueSince + s.opts.AckDelay;
        if (base::Clock::now() < ackBy) continue;
      }
    }
    acking = false;
    base::MutexLock wl(s.lmu);
    if (!Impl::writePending(s, link)) return;
  }
}

bool Conn::Impl::writePending(Impl& s, const base::StreamPtr& link) {
  std::vector<dataFrame>& data = s.pending;
  base::Bytes& out = s.out;
  data.clear();
  out.clear();
  if (out.capacity() < kMaxWrite) out.reserve(kMaxWrite);
  auto flush = [&]() VANTREL_REQUIRES(s.lmu) {
    if (out.empty()) return true;
    bool ok = static_cast<bool>(link->Write(out));
    out.clear();
    if (!ok) (void)link->Close();
    return ok;
  };
  std::optional<std::uint64_t> ackValue;
  {
    base::MutexLock lk(s.mu);
    if (s.closed || s.curLink != link) return true;
    // Control frames first, then the data, all in as few writes as the
    // record size allows.
    if (s.pongDue) {
      putU64Frame(out, kPong, s.pongTok);
      s.pongDue = false;
    }
    if (s.pingDue) {
      putU64Frame(out, kPing, s.pingTok);
      s.pingDue = false;
    }
    if (s.ackDue) {
      putU64Frame(out, kAck, s.lastRecv);
      ackValue = s.lastRecv;
      s.ackDue = s.ackNudged = false;
    }
    // sendBuf holds consecutive seqs from peerAcked + 1 on.
    for (const auto& d : s.sendBuf) {
      if (d.seq > s.sentSeq) data.push_back(d);
    }
  }
  auto acked = [&] {
    if (!ackValue) return;
    base::MutexLock lk(s.mu);
    s.ackSent = std::max(s.ackSent, *ackValue);
    s.ackCond.NotifyAll();
    ackValue.reset();
  };
  std::uint64_t highest = 0;
  for (const auto& d : data) {
    const base::Bytes& p = *d.payload;
    if (out.size() + kDataHeaderSize + p.size() > kMaxWrite) {
      if (!flush()) return false;
      acked();
    }
    std::uint8_t head[kDataHeaderSize];
    head[0] = kData;
    base::PutU64(head + 1, d.seq);
    base::PutU32(head + 9, static_cast<std::uint32_t>(p.size()));
    out.insert(out.end(), head, head + kDataHeaderSize);
    out.insert(out.end(), p.begin(), p.end());
    highest = d.seq;
  }
  data.clear();  // lets go of payloads an acknowledgement may have dropped
  if (!flush()) return false;
  acked();
  if (highest > 0) {
    base::MutexLock lk(s.mu);
    // A new link starts from what its peer has: only this link's count moves.
    if (s.curLink == link) s.sentSeq = std::max(s.sentSeq, highest);
  }
  return true;
}

void Conn::heartbeatLoop(const base::StreamPtr& link, base::Signal& stop) {
  Impl& s = *impl_;
  for (;;) {
    if (stop.Wait(s.opts.Heartbeat)) return;
    bool idle = false;
    {
      base::MutexLock lk(s.mu);
      idle = base::Clock::now() - s.lastActivity > s.opts.IdleTimeout;
      if (!idle) {
        s.pingDue = true;
        s.pingTok += 1;
      }
    }
    if (idle) {
      // Closing the link fails its reading task, which ends the link.
      (void)link->Close();
      return;
    }
    s.wake.Notify();
  }
}

}  // namespace vantrel::resilient
