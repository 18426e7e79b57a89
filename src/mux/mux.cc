#include "mux/mux.h"

#include <algorithm>
#include <deque>
#include <map>
#include <system_error>
#include <thread>

#include "base/bytes.h"
#include "base/mutex.h"

namespace vantrel::mux {

const base::Error ErrClosed = base::Error::Sentinel("mux: closed");

namespace {

constexpr auto kDefaultPingTimeout = std::chrono::seconds(5);
constexpr std::int64_t kLargestWindow = std::int64_t{1} << 30;
// What the reading task takes from the link in one read.
constexpr size_t kReadBlock = 128 * 1024;

void putHead(base::Bytes& out, std::uint8_t type, std::uint32_t id, size_t len) {
  std::uint8_t h[kHeaderSize];
  h[0] = type;
  base::PutU32(h + 1, id);
  base::PutU32(h + 5, static_cast<std::uint32_t>(len));
  out.insert(out.end(), h, h + kHeaderSize);
}

base::Bytes U32Bytes(std::uint32_t v) {
  base::Bytes b(4);
  base::PutU32(b.data(), v);
  return b;
}

}  // namespace

base::Bytes EncodeFrame(std::uint8_t type, std::uint32_t id, base::ByteSpan payload) {
  base::Bytes f(kHeaderSize + payload.size());
  f[0] = type;
  base::PutU32(f.data() + 1, id);
  base::PutU32(f.data() + 5, static_cast<std::uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), f.begin() + kHeaderSize);
  return f;
}

// ---- Stream ------------------------------------------------------------

struct Stream::State {
  base::Mutex mu;
  base::CondVar readCond, writeCond;
  base::Bytes buf VANTREL_GUARDED_BY(mu);  // received, not yet read, from `off` on
  size_t off VANTREL_GUARDED_BY(mu) = 0;
  std::int64_t unacked VANTREL_GUARDED_BY(mu) = 0;  // read since the last window frame
  std::int64_t credit VANTREL_GUARDED_BY(mu) = kWindow;
  // Set as the session makes the stream, before any other task can see it;
  // only read after that.
  std::int64_t window = kWindow;    // unread data this end accepts
  std::int64_t step = kWindowStep;  // consumed bytes per window frame
  bool rclosed VANTREL_GUARDED_BY(mu) = false;
  bool wclosed VANTREL_GUARDED_BY(mu) = false;
  bool finalized VANTREL_GUARDED_BY(mu) = false;
  std::optional<base::Error> err VANTREL_GUARDED_BY(mu);

  size_t Buffered() const VANTREL_REQUIRES(mu) { return buf.size() - off; }

  // Ends the stream with `e` unless it already ended.
  void EndLocked(const base::Error& e) VANTREL_REQUIRES(mu) {
    if (!err) err = e;
    NotifyAllLocked();
  }
  void NotifyAllLocked() VANTREL_REQUIRES(mu) {
    readCond.NotifyAll();
    writeCond.NotifyAll();
  }
};

Stream::Stream(Private, std::shared_ptr<Session> sess, std::uint32_t id, std::string service)
    : sess_(std::move(sess)), id_(id), service_(std::move(service)), st_(std::make_unique<State>()) {}

Stream::~Stream() = default;

base::Result<size_t> Stream::Read(base::MutableByteSpan out) {
  if (out.empty()) return 0;
  std::int64_t grant = 0;
  size_t n = 0;
  {
    base::UniqueLock lk(st_->mu);
    st_->readCond.Wait(
        lk, [&]() VANTREL_REQUIRES(st_->mu) { return st_->Buffered() > 0 || st_->err || st_->rclosed; });
    if (st_->Buffered() == 0) {
      if (st_->err) return base::Fail(*st_->err);
      return base::Fail(base::ErrEOF);
    }
    n = std::min(out.size(), st_->Buffered());
    std::copy_n(st_->buf.begin() + static_cast<std::ptrdiff_t>(st_->off), n, out.begin());
    st_->off += n;
    if (st_->off == st_->buf.size()) {
      st_->buf.clear();
      st_->off = 0;
    }
    st_->unacked += static_cast<std::int64_t>(n);
    // Small reads wait until a whole step has been consumed, so the peer
    // gets about one window frame per step (64 KiB for the fixed window).
    // A peer that has ended its side needs no more credit.
    if (st_->unacked >= st_->step && !st_->err && !st_->rclosed) {
      grant = st_->unacked;
      st_->unacked = 0;
    }
  }
  if (grant > 0) sess_->queueCtrl(kWindowUpdate, id_, U32Bytes(static_cast<std::uint32_t>(grant)));
  return n;
}

base::Result<size_t> Stream::Write(base::ByteSpan data) {
  size_t done = 0;
  while (done < data.size()) {
    size_t n = 0;
    {
      base::UniqueLock lk(st_->mu);
      st_->writeCond.Wait(
          lk, [&]() VANTREL_REQUIRES(st_->mu) { return st_->credit > 0 || st_->err || st_->wclosed; });
      if (st_->err) return base::Fail(*st_->err);
      if (st_->wclosed) return base::Fail(ErrClosed);
      n = std::min<size_t>(
          {static_cast<size_t>(st_->credit), data.size() - done, sess_->opts_.MaxDataPayload});
      st_->credit -= static_cast<std::int64_t>(n);
    }
    auto w = sess_->writeFrame(kData, id_, data.subspan(done, n));
    if (!w) return base::Fail(w.error());
    done += n;
  }
  return done;
}

base::Status Stream::CloseWrite() {
  bool both = false;
  {
    base::MutexLock lk(st_->mu);
    if (st_->wclosed || st_->err || st_->finalized) return {};
    st_->wclosed = true;
    st_->NotifyAllLocked();
    both = st_->rclosed;
  }
  auto w = sess_->writeFrame(kClose, id_, {});
  if (both) sess_->unregister(id_, this);
  return w;
}

base::Status Stream::Close() {
  enum { kNothing, kSendClose, kSendReset } frame = kNothing;
  {
    base::MutexLock lk(st_->mu);
    if (st_->finalized) return {};
    st_->finalized = true;
    if (!st_->err) {
      if (!st_->wclosed && st_->rclosed) {
        frame = kSendClose;  // an orderly end: the peer finished first
      } else if (!st_->rclosed) {
        frame = kSendReset;  // the peer may still write: tell it to stop
      }
    }
    st_->wclosed = true;
    if (!st_->err) st_->err = ErrClosed;
    st_->buf.clear();
    st_->off = 0;
    st_->NotifyAllLocked();
  }
  base::Status w;
  if (frame == kSendClose) {
    w = sess_->writeFrame(kClose, id_, {});
  } else if (frame == kSendReset) {
    w = sess_->writeFrame(kReset, id_, base::AsBytes("closed"));
  }
  sess_->unregister(id_, this);
  return w;
}

// ---- Session -----------------------------------------------------------

namespace {
struct PingWait {
  base::Signal sig;
  bool answered = false;  // under the session's mu
};

// A write that finds the far end gone (the link's peer closed it) ends the
// session as the read side would see it: the link ended, not a local fault.
// Which of the two notices it first depends only on timing.
base::Error writeErr(const base::Error& e) {
  return base::Is(e, base::ErrClosedPipe) ? base::Error(base::ErrEOF) : e;
}
}  // namespace

// The Session's own functions are declared in the header, where Impl is
// incomplete: the annotations there cannot name these locks. The guarded
// fields and the helpers here that expect a lock carry them.
struct Session::Impl {
  base::Mutex wmu;                           // one whole frame per write on conn
  base::Bytes wbuf VANTREL_GUARDED_BY(wmu);  // the frame being written

  base::Mutex cmu;
  std::deque<base::Bytes> ctrlQ VANTREL_GUARDED_BY(cmu);
  base::Wake cwake;

  mutable base::Mutex mu;
  base::CondVar acceptCond;
  std::map<std::uint32_t, StreamPtr> streams VANTREL_GUARDED_BY(mu);
  std::uint32_t nextID VANTREL_GUARDED_BY(mu) = 1;
  std::deque<StreamPtr> accept VANTREL_GUARDED_BY(mu);
  std::map<std::uint64_t, std::shared_ptr<PingWait>> pings VANTREL_GUARDED_BY(mu);
  std::uint64_t pingCtr VANTREL_GUARDED_BY(mu) = 0;
  bool closed VANTREL_GUARDED_BY(mu) = false;
  std::optional<base::Error> err VANTREL_GUARDED_BY(mu);
  base::Signal done;

  base::Mutex tmu;
  std::vector<std::thread> tasks VANTREL_GUARDED_BY(tmu);

  // Streams that got data from the block being parsed, woken once the whole
  // block is in: the reading task's own.
  std::vector<StreamPtr> wakeAfter;
  void wakeReaders() {
    for (auto& s : wakeAfter) s->st_->readCond.NotifyAll();
    wakeAfter.clear();
  }

  bool isClosed() const VANTREL_EXCLUDES(mu) {
    base::MutexLock lk(mu);
    return closed;
  }

  // Writes one frame whole on the session's link with wmu, which it lets go
  // of before a failure ends the session.
  base::Status sendFrame(Session& sess, std::uint8_t type, std::uint32_t id, base::ByteSpan payload)
      VANTREL_RELEASE(wmu) {
    // Encoded into one buffer kept for the purpose: no allocation per frame.
    wbuf.clear();
    putHead(wbuf, type, id, payload.size());
    wbuf.insert(wbuf.end(), payload.begin(), payload.end());
    auto w = sess.conn_->Write(wbuf);
    wmu.unlock();
    if (!w) {
      sess.fail(writeErr(w.error()));
      return base::Fail(w.error());
    }
    return {};
  }
};

Session::Session(Private, base::StreamPtr conn, bool initiator, Options opts)
    : conn_(std::move(conn)), initiator_(initiator), opts_(opts), impl_(std::make_unique<Impl>()) {
  if (opts_.PingTimeout <= base::Duration::zero()) opts_.PingTimeout = kDefaultPingTimeout;
  if (opts_.Window <= 0) opts_.Window = kDefaultWindow;
  opts_.Window = std::clamp(opts_.Window, kWindow, kLargestWindow);
  if (opts_.MaxDataPayload == 0) opts_.MaxDataPayload = kDefaultDataPayload;
  opts_.MaxDataPayload = std::min(opts_.MaxDataPayload, kMaxPayload);
  impl_->nextID = initiator ? 1 : 2;
}

Session::~Session() {
  // Only reached once every task has let go of the session; the last one
  // may be running this very destructor.
  for (auto& t : impl_->tasks) {
    if (t.joinable()) t.detach();
  }
}

std::shared_ptr<Session> Session::New(base::StreamPtr conn, bool initiator, Options opts) {
  auto s = std::make_shared<Session>(Private{}, std::move(conn), initiator, opts);
  s->start();
  return s;
}

void Session::start() {
  // The tasks keep the session alive until it ends; it ends when the link
  // ends or on Close.
  auto self = shared_from_this();
  base::MutexLock lk(impl_->tmu);
  impl_->tasks.reserve(2);
  try {
    impl_->tasks.emplace_back([self] { self->readLoop(); });
    impl_->tasks.emplace_back([self] { self->ctrlLoop(); });
  } catch (const std::system_error& e) {
    // Thread creation throws; the session ends instead, and a reading task
    // already started ends with the link that fail closes.
    fail(base::Errorf("mux: cannot start a task: {}", e.what()));
  }
}

base::Signal& Session::Done() { return impl_->done; }

base::Status Session::Err() const {
  base::MutexLock lk(impl_->mu);
  if (impl_->err) return base::Fail(*impl_->err);
  return {};
}

void Session::Close() {
  fail(std::nullopt);
  // Wait for the tasks, so that nothing of the session runs after Close.
  base::MutexLock lk(impl_->tmu);
  for (auto& t : impl_->tasks) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

void Session::fail(std::optional<base::Error> err) {
  std::map<std::uint32_t, StreamPtr> streams;
  std::deque<StreamPtr> pending;
  {
    base::MutexLock lk(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->err = std::move(err);
    streams.swap(impl_->streams);
    pending.swap(impl_->accept);
    for (auto& [tok, w] : impl_->pings) w->sig.Fire();
    impl_->pings.clear();
    impl_->acceptCond.NotifyAll();
  }
  for (auto& [id, s] : streams) {
    base::MutexLock lk(s->st_->mu);
    s->st_->EndLocked(ErrClosed);
  }
  for (auto& s : pending) {
    base::MutexLock lk(s->st_->mu);
    s->st_->EndLocked(ErrClosed);
  }
  (void)conn_->Close();
  impl_->done.Fire();
}

base::Status Session::writeRaw(const base::Bytes& frame) {
  if (impl_->isClosed()) return base::Fail(ErrClosed);
  base::Result<size_t> w;
  {
    base::MutexLock lk(impl_->wmu);
    w = conn_->Write(frame);
  }
  if (!w) {
    fail(writeErr(w.error()));
    return base::Fail(w.error());
  }
  return {};
}

base::Status Session::writeFrame(std::uint8_t type, std::uint32_t id, base::ByteSpan payload) {
  if (impl_->isClosed()) return base::Fail(ErrClosed);
  impl_->wmu.lock();
  return impl_->sendFrame(*this, type, id, payload);
}

StreamPtr Session::newStream(std::uint32_t id, std::string service) {
  auto s = std::make_shared<Stream>(Stream::Private{}, shared_from_this(), id, std::move(service));
  s->st_->window = opts_.Window;
  s->st_->step = std::max(kWindowStep, opts_.Window / 8);
  return s;
}

void Session::queueCtrl(std::uint8_t type, std::uint32_t id, base::ByteSpan payload) {
  {
    base::MutexLock lk(impl_->cmu);
    impl_->ctrlQ.push_back(EncodeFrame(type, id, payload));
  }
  impl_->cwake.Notify();
}

void Session::ctrlLoop() {
  for (;;) {
    int which = base::WaitAny({&impl_->cwake, &impl_->done});
    std::deque<base::Bytes> q;
    {
      base::MutexLock lk(impl_->cmu);
      q.swap(impl_->ctrlQ);
    }
    for (const auto& f : q) {
      if (!writeRaw(f)) return;
    }
    if (which == 1) return;
  }
}

void Session::unregister(std::uint32_t id, const Stream* s) {
  StreamPtr gone;  // released outside the lock
  base::MutexLock lk(impl_->mu);
  auto it = impl_->streams.find(id);
  if (it != impl_->streams.end() && it->second.get() == s) {
    gone = std::move(it->second);
    impl_->streams.erase(it);
  }
}

base::Result<StreamPtr> Session::Open(std::string_view service) {
  if (service.empty() || service.size() > kMaxServiceName) {
    return base::Failf("mux: bad service name {:?}", service);
  }
  StreamPtr s;
  {
    base::MutexLock lk(impl_->mu);
    if (impl_->closed) return base::Fail(ErrClosed);
    std::uint32_t id = impl_->nextID;
    impl_->nextID += 2;
    s = newStream(id, std::string(service));
    impl_->streams.emplace(id, s);
  }
  auto w = writeFrame(kOpen, s->id_, base::AsBytes(service));
  if (!w) return base::Fail(w.error());
  // The window beyond the 256 KiB every peer starts with, right behind the
  // open frame.
  if (opts_.Window > kWindow) {
    w = writeFrame(kWindowUpdate, s->id_, U32Bytes(static_cast<std::uint32_t>(opts_.Window - kWindow)));
    if (!w) return base::Fail(w.error());
  }
  return s;
}

base::Result<StreamPtr> Session::Accept() {
  base::UniqueLock lk(impl_->mu);
  impl_->acceptCond.Wait(
      lk, [&]() VANTREL_REQUIRES(impl_->mu) { return impl_->closed || !impl_->accept.empty(); });
  if (impl_->closed) return base::Fail(ErrClosed);
  StreamPtr s = std::move(impl_->accept.front());
  impl_->accept.pop_front();
  return s;
}

base::Result<base::Duration> Session::Ping() {
  auto w = std::make_shared<PingWait>();
  std::uint64_t token = 0;
  {
    base::MutexLock lk(impl_->mu);
    if (impl_->closed) return base::Fail(ErrClosed);
    token = ++impl_->pingCtr;
    impl_->pings.emplace(token, w);
  }
  base::Bytes tok(8);
  base::PutU64(tok.data(), token);
  auto start = base::Clock::now();
  auto wr = writeFrame(kPing, 0, tok);
  if (!wr) {
    base::MutexLock lk(impl_->mu);
    impl_->pings.erase(token);
    return base::Fail(wr.error());
  }
  bool fired = w->sig.Wait(opts_.PingTimeout);
  auto elapsed = base::Clock::now() - start;
  base::MutexLock lk(impl_->mu);
  if (w->answered) return elapsed;
  if (fired) return base::Fail(ErrClosed);
  impl_->pings.erase(token);
  return base::Fail(base::Error("mux: ping timed out"));
}

void Session::readLoop() {
  // However the loop ends, the streams that got data are woken and let go
  // of (a stream holds its session: one kept here would keep both alive).
  struct WakeOnExit {
    Impl& impl;
    ~WakeOnExit() { impl.wakeReaders(); }
  } wakeOnExit{*impl_};
  // Frames are taken in place from block reads of the link.
  base::Bytes in(kReadBlock);
  size_t pos = 0, end = 0;
  for (;;) {
    while (end - pos >= kHeaderSize) {
      const std::uint8_t* head = in.data() + pos;
      std::uint32_t len = base::GetU32(head + 5);
      if (len > kMaxPayload) {
        fail(base::Errorf("mux: frame too large ({} bytes)", len));
        return;
      }
      if (end - pos < kHeaderSize + len) break;
      pos += kHeaderSize + len;
      auto h = handle(head[0], base::GetU32(head + 1), base::ByteSpan(head + kHeaderSize, len));
      if (!h) {
        fail(h.error());
        return;
      }
    }
    // One wake-up per stream for all the frames of the block.
    impl_->wakeReaders();
    if (pos == end) pos = end = 0;
    if (in.size() - end < kHeaderSize + kMaxPayload) {
      std::copy(in.begin() + static_cast<std::ptrdiff_t>(pos), in.begin() + static_cast<std::ptrdiff_t>(end),
                in.begin());
      end -= pos;
      pos = 0;
    }
    auto r = conn_->Read(base::MutableByteSpan(in.data() + end, in.size() - end));
    if (!r) {
      bool eof = base::Is(r.error(), base::ErrEOF) || base::Is(r.error(), base::ErrUnexpectedEOF);
      if (!eof) {
        fail(r.error());
      } else if (end - pos >= kHeaderSize) {
        fail(base::ErrUnexpectedEOF);  // inside a payload
      } else {
        fail(base::ErrEOF);
      }
      return;
    }
    end += *r;
  }
}

base::Status Session::handle(std::uint8_t type, std::uint32_t id, base::ByteSpan payload) {
  switch (type) {
    case kOpen: {
      bool ours = (id % 2 == 1) == initiator_;
      if (id == 0 || ours) return base::Failf("mux: peer opened stream {} with our parity", id);
      if (payload.empty() || payload.size() > kMaxServiceName) {
        return base::Fail(base::Error("mux: bad service name"));
      }
      bool busy = false;
      {
        base::MutexLock lk(impl_->mu);
        if (impl_->closed) return {};
        if (impl_->streams.contains(id)) return base::Failf("mux: stream {} opened twice", id);
        if (impl_->accept.size() >= kAcceptQueue) {
          busy = true;
        } else {
          auto s = newStream(id, base::AsString(payload));
          impl_->streams.emplace(id, s);
          impl_->accept.push_back(std::move(s));
          impl_->acceptCond.NotifyOne();
        }
      }
      if (busy) {
        queueCtrl(kReset, id, base::AsBytes("busy"));
      } else if (opts_.Window > kWindow) {
        queueCtrl(kWindowUpdate, id, U32Bytes(static_cast<std::uint32_t>(opts_.Window - kWindow)));
      }
      return {};
    }
    case kPing:
      // Over a link that buffers what is written, the answer goes at once
      // from here: a write there never waits for this reader.
      // Only when no other write holds the link (that one may be waiting
      // for room, and this reader must not wait behind it).
      if (opts_.BufferedConn && impl_->wmu.try_lock()) {
        if (impl_->isClosed()) {
          impl_->wmu.unlock();
          return base::Fail(ErrClosed);
        }
        return impl_->sendFrame(*this, kPong, 0, payload);
      }
      queueCtrl(kPong, 0, payload);
      return {};
    case kPong: {
      if (payload.size() != 8) return {};
      std::uint64_t token = base::GetU64(payload.data());
      std::shared_ptr<PingWait> w;
      {
        base::MutexLock lk(impl_->mu);
        auto it = impl_->pings.find(token);
        if (it == impl_->pings.end()) return {};
        w = std::move(it->second);
        w->answered = true;
        impl_->pings.erase(it);
      }
      // After the unlock: the pinger takes this lock as soon as it wakes.
      w->sig.Fire();
      return {};
    }
    case kData:
    case kClose:
    case kWindowUpdate:
    case kReset:
      break;
    default:
      return base::Failf("mux: unknown frame type {:#04x}", type);
  }

  StreamPtr s;
  {
    base::MutexLock lk(impl_->mu);
    auto it = impl_->streams.find(id);
    if (it == impl_->streams.end()) return {};
    s = it->second;
  }
  Stream::State& st = *s->st_;
  switch (type) {
    case kData: {
      {
        base::UniqueLock lk(st.mu);
        if (!st.finalized) {
          if (st.err) return {};
          if (st.Buffered() + payload.size() > static_cast<size_t>(st.window)) {
            return base::Failf("mux: stream {} overran its window", id);
          }
          if (st.off > 0 && st.off >= st.buf.size() / 2) {
            st.buf.erase(st.buf.begin(), st.buf.begin() + static_cast<std::ptrdiff_t>(st.off));
            st.off = 0;
          }
          st.buf.insert(st.buf.end(), payload.begin(), payload.end());
          // Woken after the unlock, once the block is parsed: the reader
          // finds the lock free and all the block's data in.
          lk.unlock();
          if (impl_->wakeAfter.empty() || impl_->wakeAfter.back() != s)
            impl_->wakeAfter.push_back(std::move(s));
          return {};
        }
      }
      // Closed here while the peer still sends: tell it to stop.
      unregister(id, s.get());
      queueCtrl(kReset, id, base::AsBytes("closed"));
      return {};
    }
    case kClose: {
      bool both = false;
      {
        base::MutexLock lk(st.mu);
        st.rclosed = true;
        st.readCond.NotifyAll();
        both = st.wclosed || st.finalized;
      }
      if (both) unregister(id, s.get());
      return {};
    }
    case kWindowUpdate: {
      if (payload.size() != 4) return base::Fail(base::Error("mux: bad window frame"));
      base::MutexLock lk(st.mu);
      // Saturate: a peer granting absurd amounts must not overflow the count.
      st.credit = std::min<std::int64_t>(st.credit + base::GetU32(payload.data()), std::int64_t{1} << 48);
      st.writeCond.NotifyAll();
      return {};
    }
    case kReset: {
      unregister(id, s.get());
      std::string reason = payload.empty() ? std::string("reset by peer") : base::AsString(payload);
      base::MutexLock lk(st.mu);
      st.EndLocked(base::Errorf("mux: stream {}: {}", s->service_, reason));
      return {};
    }
  }
  return {};
}

}  // namespace vantrel::mux
