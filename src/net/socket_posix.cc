/*
 * Wraps the socket calls of Linux as Results over non-blocking descriptors, with a poll-based wait
 * beside them. Recv and Send try once and hand ErrWouldBlock to the caller, who waits on the
 * socket's Poller and tries again; Accept runs that loop itself. A dial goes through Resolve,
 * Socket, ConnectStart, a wait for kWrite and ConnectResult.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "net/socket_os.h"
#include "net/tcp.h"

namespace vantrel::net::os {

const base::Error ErrWouldBlock = base::Error::Sentinel("operation would block");
const base::Error ErrReset = base::Error::Sentinel("connection reset by peer");

namespace {
int Fd(Sock s) { return static_cast<int>(s); }

base::Error SysError(int e) {
  // Keeps the system's own text while tying both codes to ErrReset, so callers need not know errno
  // values.
  if (e == EPIPE || e == ECONNRESET) return base::Error(std::strerror(e)).As(ErrReset);
  if (e == EAGAIN || e == EWOULDBLOCK) return ErrWouldBlock;
  return base::Error(std::strerror(e));
}

std::string Name(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  } else {
    return "";
  }
  return JoinHostPort(host, port);
}
}  // namespace

base::Result<std::vector<Addr>> Resolve(const std::string& host, std::uint16_t port, bool passive,
                                        bool numeric_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo lists an address once per type, and a dial would try the
  // same one repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags |= AI_PASSIVE;
  if (numeric_only) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // With a null host, passive gives the wildcard address and otherwise the loopback address.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return base::Failf("lookup {}: {}", host, gai_strerror(rc));
  std::vector<Addr> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    Addr a;
    a.family = p->ai_family;
    auto* b = reinterpret_cast<const std::uint8_t*>(p->ai_addr);
    a.raw.assign(b, b + p->ai_addrlen);
    out.push_back(std::move(a));
  }
  freeaddrinfo(res);
  return out;
}

base::Result<Sock> Socket(const Addr& a) {
  // Setting the flags in the call itself leaves no moment in which another thread's fork and exec
  // could inherit the descriptor.
  int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SysError(errno));
  return Sock{fd};
}

base::Status BindListen(Sock s, const Addr& a) {
  // Lets a restarted server bind a port whose old connections are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(Fd(s), reinterpret_cast<const sockaddr*>(a.raw.data()), static_cast<socklen_t>(a.raw.size())) !=
      0) {
    return base::Fail(SysError(errno));
  }
  if (::listen(Fd(s), SOMAXCONN) != 0) return base::Fail(SysError(errno));
  return {};
}

base::Result<bool> ConnectStart(Sock s, const Addr& a) {
  int rc =
      ::connect(Fd(s), reinterpret_cast<const sockaddr*>(a.raw.data()), static_cast<socklen_t>(a.raw.size()));
  if (rc == 0) return true;
  // An interrupted connect carries on in the kernel, so it is awaited like one in progress, not
  // started again.
  if (errno == EINPROGRESS || errno == EINTR) return false;
  return base::Fail(SysError(errno));
}

// Call it once the socket is writable. getsockopt itself succeeds after a refused connect; the
// outcome is in err, and reading it clears it.
base::Status ConnectResult(Sock s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return base::Fail(SysError(errno));
  if (err != 0) return base::Fail(SysError(err));
  return {};
}

namespace {

// The eventfd is readable while a wake-up is in it: for good after Shut, or
// for the reader until it takes the wake-up. A writer polls the same eventfd
// (for Shut), so while a reader's wake-up sits in it the writer waits on the
// condition variable instead; the reader is inside poll() then (a wake-up is
// only written while it is) and takes it at once.
class PosixPoller final : public Poller {
 public:
  PosixPoller(int sock, int efd) : sock_(sock), efd_(efd) {}
  // Only the eventfd is owned here; the socket stays the caller's to close.
  ~PosixPoller() override { ::close(efd_); }

  Woke Wait(Want want, int timeout_ms) override {
    using Ms = std::chrono::milliseconds;
    // A fixed end time, so that going round the loop again does not restart the timeout.
    std::optional<std::chrono::steady_clock::time_point> end;
    if (timeout_ms >= 0) end = std::chrono::steady_clock::now() + Ms(timeout_ms);
    const bool reader = want == Want::kRead;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        if (reader) {
          if (shut_) return Woke::kShut;
          if (wake_reader_) {
            wake_reader_ = false;
            return Woke::kReady;
          }
          // Set under the same lock as the wake_reader_ check: a WakeReader either came before and
          // was seen there, or comes later and posts to the eventfd. None falls between the check
          // and poll().
          reader_waiting_ = true;
        } else {
          cv_.wait(lk, [&] { return shut_ || !efd_for_reader_; });
          if (shut_) return Woke::kShut;
        }
      }
      int left = -1;
      if (end) {
        // Rounded up, since 0.4 ms cut down to 0 would time out early. With no time left, poll
        // still looks once, so a ready socket wins over the timeout.
        auto ms = std::chrono::ceil<Ms>(*end - std::chrono::steady_clock::now()).count();
        left = ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
      }
      pollfd p[2] = {{sock_, static_cast<short>(reader ? POLLIN : POLLOUT), 0}, {efd_, POLLIN, 0}};
      int rc = ::poll(p, 2, left);
      // Saved now because the locking and Drain below may change errno.
      int err = errno;
      {
        std::lock_guard lk(mu_);
        if (reader) {
          reader_waiting_ = false;
          wake_reader_ = false;  // this Wait returns, so the wake-up did its work
          // One read empties the whole counter. If WakeReader and Shut have both posted it holds
          // 2, and draining it would also take Shut's post, leaving a writer about to poll asleep.
          if (efd_for_reader_ && !shut_) {
            Drain();
            efd_for_reader_ = false;
            cv_.notify_all();
          }
        }
        if (shut_) return Woke::kShut;
      }
      // Also true for POLLERR and POLLHUP, which poll reports unasked; the caller's next call then
      // brings out the error.
      if (rc > 0 && p[0].revents != 0) return Woke::kReady;
      if (rc > 0 && reader) return Woke::kReady;  // WakeReader
      if (rc == 0) return Woke::kTimeout;
      // A failed poll: the caller's own call reports the socket's trouble.
      if (rc < 0 && err != EINTR) return Woke::kReady;
      // Interrupted, or a writer that saw the reader's wake-up: wait again.
    }
  }

  // The flag alone serves a reader not yet in poll(). The eventfd is written only for one that is,
  // and once at most until drained, so repeated calls merge into one wake-up.
  void WakeReader() override {
    std::lock_guard lk(mu_);
    if (shut_) return;
    wake_reader_ = true;
    if (reader_waiting_ && !efd_for_reader_) {
      Post();
      efd_for_reader_ = true;
    }
  }

  void Shut() override {
    std::lock_guard lk(mu_);
    if (shut_) return;
    shut_ = true;
    // Never drained again: every later poll sees it at once.
    Post();
    // The eventfd reaches threads in poll(); a writer held back by a reader's wake-up sleeps on
    // cv_ and needs this.
    cv_.notify_all();
  }

 private:
  void Post() {
    std::uint64_t one = 1;
    while (::write(efd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  void Drain() {
    // The eventfd is non-blocking, so an empty one ends the loop with EAGAIN and cannot hang the
    // thread while it holds mu_.
    std::uint64_t v;
    while (::read(efd_, &v, sizeof v) < 0 && errno == EINTR) {
    }
  }

  const int sock_, efd_;
  // Guards the flags and the posts and drains that go with them, so efd_for_reader_ matches what
  // the eventfd holds. It is never held across poll().
  std::mutex mu_;
  std::condition_variable cv_;
  bool shut_ = false;
  bool wake_reader_ = false;     // a wake-up for the reader not yet used
  bool reader_waiting_ = false;  // a reader is inside poll()
  bool efd_for_reader_ = false;  // the eventfd holds the reader's wake-up
};

}  // namespace

base::Result<std::unique_ptr<Poller>> Poller::New(Sock s) {
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return base::Fail(SysError(errno));
  return std::unique_ptr<Poller>(new PosixPoller(Fd(s), efd));
}

base::Result<size_t> Recv(Sock s, std::uint8_t* p, size_t n) {
  for (;;) {
    ssize_t rc = ::recv(Fd(s), p, n, 0);
    if (rc >= 0) return static_cast<size_t>(rc);
    if (errno == EINTR) continue;
    return base::Fail(SysError(errno));
  }
}

base::Result<size_t> Send(Sock s, const std::uint8_t* p, size_t n) {
  for (;;) {
    // Without MSG_NOSIGNAL, sending to a peer that has gone raises SIGPIPE, which ends the process
    // by default; this way it comes back as ErrReset. The count may be less than n, and the caller
    // sends the rest.
    ssize_t rc = ::send(Fd(s), p, n, MSG_NOSIGNAL);
    if (rc >= 0) return static_cast<size_t>(rc);
    if (errno == EINTR) continue;
    return base::Fail(SysError(errno));
  }
}

base::Result<Sock> Accept(Sock s, Poller& p) {
  for (;;) {
    int fd = ::accept4(Fd(s), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return Sock{fd};
    // ECONNABORTED means one client left before it was accepted; the listener itself still works.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(SysError(errno));
    // Shut is noticed only once no connection is queued. A kReady from WakeReader just leads to
    // another try.
    if (p.Wait(Want::kRead, -1) == Woke::kShut) return base::Fail(base::ErrClosed);
  }
}

void ShutdownWrite(Sock s) { ::shutdown(Fd(s), SHUT_WR); }
void ShutdownBoth(Sock s) { ::shutdown(Fd(s), SHUT_RDWR); }
void CloseSock(Sock s) {
  if (s != kBadSock) ::close(Fd(s));
}

base::Status NoDelay(Sock s, bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return base::Fail(SysError(errno));
  return {};
}

// After binding port 0 this tells the port the kernel chose.
std::string LocalName(Sock s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return Name(ss);
}

std::string PeerName(Sock s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(Fd(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return Name(ss);
}

}  // namespace vantrel::net::os
