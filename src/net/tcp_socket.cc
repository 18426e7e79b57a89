// TCP connections and listeners over the OS shim. A blocked call sleeps in
// the OS until its socket is ready, its deadline comes, or Close (from any
// thread) shuts the socket's poller: no wake-ups in between.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "net/resolver.h"
#include "net/socket_os.h"
#include "net/tcp.h"

namespace vantrel::net {

namespace {

// Milliseconds to wait for a deadline, rounded up so that a wait that ends
// on time is past it (-1: no deadline; 0: passed).
int MsUntil(std::optional<base::TimePoint> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

class SockConn final : public TcpConn {
 public:
  SockConn(os::Sock s, std::unique_ptr<os::Poller> poller)
      : s_(s), poller_(std::move(poller)), local_(os::LocalName(s)), remote_(os::PeerName(s)) {}
  ~SockConn() override { os::CloseSock(s_); }

  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    if (buf.empty()) return 0;
    struct Reading {
      SockConn& c;
      ~Reading() {
        std::lock_guard lk(c.mu_);
        c.reading_ = false;
      }
    } reading{*this};
    for (;;) {
      if (closed_) return base::Fail(base::ErrClosed);
      std::optional<base::TimePoint> deadline;
      {
        std::lock_guard lk(mu_);
        reading_ = true;
        deadline = deadline_;
      }
      auto n = os::Recv(s_, buf.data(), buf.size());
      if (n) {
        if (*n == 0) return closed_ ? base::Fail(base::ErrClosed) : base::Fail(base::ErrEOF);
        return *n;
      }
      if (!base::Is(n.error(), os::ErrWouldBlock)) {
        if (closed_) return base::Fail(base::ErrClosed);
        return base::Failf("tcp read {}: {}", remote_, n.error());
      }
      int wait = MsUntil(deadline);
      if (wait == 0) return base::Fail(base::Errorf("tcp read {}: {}", remote_, base::ErrTimeout));
      // kTimeout, kReady and a wake-up for a new deadline all go round again:
      // the deadline is checked after one more try at the data.
      if (poller_->Wait(os::Want::kRead, wait) == os::Woke::kShut) return base::Fail(base::ErrClosed);
    }
  }

  base::Result<size_t> Write(base::ByteSpan buf) override {
    std::lock_guard wl(write_mu_);
    size_t done = 0;
    while (done < buf.size()) {
      if (closed_) return base::Fail(base::ErrClosed);
      if (write_closed_) return base::Failf("tcp write {}: {}", remote_, base::ErrClosedPipe);
      auto n = os::Send(s_, buf.data() + done, buf.size() - done);
      if (n) {
        done += *n;
        continue;
      }
      if (!base::Is(n.error(), os::ErrWouldBlock)) {
        if (closed_) return base::Fail(base::ErrClosed);
        return base::Failf("tcp write {}: {}", remote_, n.error());
      }
      if (poller_->Wait(os::Want::kWrite, -1) == os::Woke::kShut) return base::Fail(base::ErrClosed);
    }
    return done;
  }

  base::Status Close() override {
    if (closed_.exchange(true)) return base::Fail(base::ErrClosed);
    // The descriptor is released in the destructor so that another thread
    // still inside Read or Write never touches a reused descriptor.
    os::ShutdownBoth(s_);
    poller_->Shut();
    return {};
  }

  base::Status CloseWrite() override {
    if (closed_) return base::Fail(base::ErrClosed);
    std::lock_guard wl(write_mu_);
    write_closed_ = true;
    os::ShutdownWrite(s_);
    return {};
  }

  void SetReadDeadline(std::optional<base::TimePoint> deadline) override {
    std::lock_guard lk(mu_);
    deadline_ = deadline;
    // A Read under way waits for the deadline it read: wake it to take the
    // new one (the wake-up keeps until its next wait). A later Read reads
    // the new deadline itself.
    if (reading_) poller_->WakeReader();
  }

  base::Status SetNoDelay(bool on) override { return os::NoDelay(s_, on); }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  os::Sock s_;
  std::unique_ptr<os::Poller> poller_;
  std::string local_, remote_;
  std::atomic<bool> closed_{false};
  bool write_closed_ = false;
  std::mutex mu_;
  std::mutex write_mu_;
  std::optional<base::TimePoint> deadline_;  // guarded by mu_
  bool reading_ = false;                     // guarded by mu_: a Read is under way
};

base::Result<TcpConnPtr> NewConn(os::Sock s) {
  auto poller = os::Poller::New(s);
  if (!poller) {
    os::CloseSock(s);
    return base::Fail(poller.error());
  }
  return std::make_shared<SockConn>(s, std::move(*poller));
}

class SockListener final : public TcpListener {
 public:
  SockListener(os::Sock s, std::unique_ptr<os::Poller> poller, std::string addr, std::uint16_t port)
      : s_(s), poller_(std::move(poller)), addr_(std::move(addr)), port_(port) {}
  ~SockListener() override {
    Close();
    os::CloseSock(s_);
  }

  base::Result<TcpConnPtr> Accept() override {
    if (closed_) return base::Fail(base::ErrClosed);
    auto c = os::Accept(s_, *poller_);
    if (!c) {
      if (closed_ || base::Is(c.error(), base::ErrClosed)) return base::Fail(base::ErrClosed);
      return base::Failf("tcp accept {}: {}", addr_, c.error());
    }
    auto conn = NewConn(*c);
    if (!conn) return base::Failf("tcp accept {}: {}", addr_, conn.error());
    return conn;
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    os::ShutdownBoth(s_);
    poller_->Shut();
  }
  std::string Addr() const override { return addr_; }
  std::uint16_t Port() const override { return port_; }

 private:
  os::Sock s_;
  std::unique_ptr<os::Poller> poller_;
  std::string addr_;
  std::uint16_t port_;
  std::atomic<bool> closed_{false};
};

// Lets ctx's end shut a connecting socket's poller, and stops that for good
// once Disarm returns (a context may run its callback after the
// registration is reset).
struct DialCancel {
  std::mutex mu;
  os::Poller* poller = nullptr;
  void Fire() {
    std::lock_guard lk(mu);
    if (poller) poller->Shut();
  }
  void Disarm() {
    std::lock_guard lk(mu);
    poller = nullptr;
  }
};

// Connects s to a, waiting until connected, refused, or ctx is done.
base::Status Connect(const base::ContextPtr& ctx, os::Sock s, os::Poller& poller, const os::Addr& a) {
  auto started = os::ConnectStart(s, a);
  if (!started) return base::Fail(started.error());
  if (*started) return {};
  auto cancel = std::make_shared<DialCancel>();
  cancel->poller = &poller;
  auto reg = ctx->OnDone([cancel] { cancel->Fire(); });
  base::Status st;
  for (;;) {
    if (auto e = ctx->Err(); !e) {
      st = base::Fail(e.error());
      break;
    }
    // ctx's deadline shuts the poller too; the time limit is a second guard.
    auto w = poller.Wait(os::Want::kWrite, MsUntil(ctx->Deadline()));
    if (w == os::Woke::kTimeout && MsUntil(ctx->Deadline()) == 0) {
      st = base::Fail(base::ErrDeadlineExceeded);
      break;
    }
    if (w != os::Woke::kReady) continue;
    if (st = os::ConnectResult(s); !st) break;
    // An early wake-up on a socket still connecting has no peer yet.
    if (!os::PeerName(s).empty()) break;
  }
  reg.Reset();
  cancel->Disarm();
  // A cancel that raced the connect may have shut the poller: the dial fails.
  if (st) {
    if (auto e = ctx->Err(); !e) st = base::Fail(e.error());
  }
  return st;
}

}  // namespace

base::Result<std::unique_ptr<TcpListener>> Listen(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return base::Fail(hp.error());
  auto addrs = os::Resolve(hp->first, hp->second, true);
  if (!addrs) return base::Failf("listen {}: {}", hostport, addrs.error());
  base::Error last = base::Errorf("listen {}: no address", hostport);
  for (const auto& a : *addrs) {
    auto s = os::Socket(a);
    if (!s) {
      last = base::Errorf("listen {}: {}", hostport, s.error());
      continue;
    }
    auto st = os::BindListen(*s, a);
    if (!st) {
      os::CloseSock(*s);
      last = base::Errorf("listen {}: {}", hostport, st.error());
      continue;
    }
    auto poller = os::Poller::New(*s);
    if (!poller) {
      os::CloseSock(*s);
      last = base::Errorf("listen {}: {}", hostport, poller.error());
      continue;
    }
    std::string name = os::LocalName(*s);
    auto bound = SplitHostPort(name);
    std::uint16_t port = bound ? bound->second : hp->second;
    return std::unique_ptr<TcpListener>(new SockListener(*s, std::move(*poller), name, port));
  }
  return base::Fail(last);
}

base::Result<TcpConnPtr> Dial(const base::ContextPtr& ctx, std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return base::Fail(hp.error());
  auto addrs = ResolveForDial(ctx, hp->first, hp->second);
  if (!addrs) return base::Failf("dial tcp {}: {}", hostport, addrs.error());
  base::Error last = base::Errorf("dial tcp {}: no address", hostport);
  for (const auto& a : *addrs) {
    if (auto e = ctx->Err(); !e) return base::Failf("dial tcp {}: {}", hostport, e.error());
    auto s = os::Socket(a);
    if (!s) {
      last = base::Errorf("dial tcp {}: {}", hostport, s.error());
      continue;
    }
    auto poller = os::Poller::New(*s);
    if (!poller) {
      os::CloseSock(*s);
      last = base::Errorf("dial tcp {}: {}", hostport, poller.error());
      continue;
    }
    if (auto st = Connect(ctx, *s, **poller, a); !st) {
      os::CloseSock(*s);
      if (ctx->IsDone() || base::Is(st.error(), base::ErrDeadlineExceeded)) {
        return base::Failf("dial tcp {}: {}", hostport, st.error());
      }
      last = base::Errorf("dial tcp {}: {}", hostport, st.error());
      continue;
    }
    auto conn = std::make_shared<SockConn>(*s, std::move(*poller));
    (void)conn->SetNoDelay(true);
    return TcpConnPtr(conn);
  }
  return base::Fail(last);
}

}  // namespace vantrel::net
