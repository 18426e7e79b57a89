// TCP connections and listeners over the OS shim. Blocking calls wait in
// short slices so that Close from another thread ends them promptly on every
// OS, and read deadlines are checked between slices.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "net/socket_os.h"
#include "net/tcp.h"

namespace vantrel::net {

namespace {

constexpr int kSliceMs = 50;

int SliceUntil(std::optional<base::TimePoint> deadline) {
  if (!deadline) return kSliceMs;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, kSliceMs));
}

class SockConn final : public TcpConn {
 public:
  explicit SockConn(os::Sock s) : s_(s), local_(os::LocalName(s)), remote_(os::PeerName(s)) {}
  ~SockConn() override { os::CloseSock(s_); }

  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    if (buf.empty()) return 0;
    for (;;) {
      if (closed_) return base::Fail(base::ErrClosed);
      std::optional<base::TimePoint> deadline;
      {
        std::lock_guard lk(mu_);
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
      int slice = SliceUntil(deadline);
      if (slice == 0) return base::Fail(base::Errorf("tcp read {}: {}", remote_, base::ErrTimeout));
      os::Wait(s_, false, slice);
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
      os::Wait(s_, true, kSliceMs);
    }
    return done;
  }

  base::Status Close() override {
    if (closed_.exchange(true)) return base::Fail(base::ErrClosed);
    // The descriptor is released in the destructor so that another thread
    // still inside Read or Write never touches a reused descriptor.
    os::ShutdownBoth(s_);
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
  }

  base::Status SetNoDelay(bool on) override { return os::NoDelay(s_, on); }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  os::Sock s_;
  std::string local_, remote_;
  std::atomic<bool> closed_{false};
  bool write_closed_ = false;
  std::mutex mu_;
  std::mutex write_mu_;
  std::optional<base::TimePoint> deadline_;
};

class SockListener final : public TcpListener {
 public:
  SockListener(os::Sock s, std::string addr, std::uint16_t port) : s_(s), addr_(std::move(addr)), port_(port) {}
  ~SockListener() override {
    Close();
    os::CloseSock(s_);
  }

  base::Result<TcpConnPtr> Accept() override {
    for (;;) {
      if (closed_) return base::Fail(base::ErrClosed);
      auto c = os::Accept(s_);
      if (c) return std::make_shared<SockConn>(*c);
      if (!base::Is(c.error(), os::ErrWouldBlock)) {
        if (closed_) return base::Fail(base::ErrClosed);
        return base::Failf("tcp accept {}: {}", addr_, c.error());
      }
      os::Wait(s_, false, kSliceMs);
    }
  }

  void Close() override {
    if (!closed_.exchange(true)) os::ShutdownBoth(s_);
  }
  std::string Addr() const override { return addr_; }
  std::uint16_t Port() const override { return port_; }

 private:
  os::Sock s_;
  std::string addr_;
  std::uint16_t port_;
  std::atomic<bool> closed_{false};
};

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
    std::string name = os::LocalName(*s);
    auto bound = SplitHostPort(name);
    std::uint16_t port = bound ? bound->second : hp->second;
    return std::unique_ptr<TcpListener>(new SockListener(*s, name, port));
  }
  return base::Fail(last);
}

base::Result<TcpConnPtr> Dial(const base::ContextPtr& ctx, std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return base::Fail(hp.error());
  auto addrs = os::Resolve(hp->first, hp->second, false);
  if (!addrs) return base::Failf("dial tcp {}: {}", hostport, addrs.error());
  base::Error last = base::Errorf("dial tcp {}: no address", hostport);
  for (const auto& a : *addrs) {
    if (auto e = ctx->Err(); !e) return base::Failf("dial tcp {}: {}", hostport, e.error());
    auto s = os::Socket(a);
    if (!s) {
      last = base::Errorf("dial tcp {}: {}", hostport, s.error());
      continue;
    }
    auto started = os::ConnectStart(*s, a);
    if (!started) {
      os::CloseSock(*s);
      last = base::Errorf("dial tcp {}: {}", hostport, started.error());
      continue;
    }
    bool ok = *started;
    while (!ok) {
      if (auto e = ctx->Err(); !e) {
        os::CloseSock(*s);
        return base::Failf("dial tcp {}: {}", hostport, e.error());
      }
      int w = os::Wait(*s, true, SliceUntil(ctx->Deadline()));
      if (w == 0) continue;
      auto r = os::ConnectResult(*s);
      if (!r) {
        last = base::Errorf("dial tcp {}: {}", hostport, r.error());
        break;
      }
      ok = true;
    }
    if (!ok) {
      os::CloseSock(*s);
      continue;
    }
    auto conn = std::make_shared<SockConn>(*s);
    (void)conn->SetNoDelay(true);
    return TcpConnPtr(conn);
  }
  return base::Fail(last);
}

}  // namespace vantrel::net
