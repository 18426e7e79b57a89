#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/socket_os.h"
#include "net/tcp.h"

namespace vantrel::net::os {

const base::Error ErrWouldBlock = base::Error::Sentinel("operation would block");
const base::Error ErrReset = base::Error::Sentinel("connection reset by peer");

namespace {
int Fd(Sock s) { return static_cast<int>(s); }

base::Error SysError(int e) {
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

base::Result<std::vector<Addr>> Resolve(const std::string& host, std::uint16_t port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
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
  int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SysError(errno));
  return Sock{fd};
}

base::Status BindListen(Sock s, const Addr& a) {
  int one = 1;
  ::setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(Fd(s), reinterpret_cast<const sockaddr*>(a.raw.data()), static_cast<socklen_t>(a.raw.size())) != 0) {
    return base::Fail(SysError(errno));
  }
  if (::listen(Fd(s), SOMAXCONN) != 0) return base::Fail(SysError(errno));
  return {};
}

base::Result<bool> ConnectStart(Sock s, const Addr& a) {
  int rc = ::connect(Fd(s), reinterpret_cast<const sockaddr*>(a.raw.data()), static_cast<socklen_t>(a.raw.size()));
  if (rc == 0) return true;
  if (errno == EINPROGRESS || errno == EINTR) return false;
  return base::Fail(SysError(errno));
}

base::Status ConnectResult(Sock s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return base::Fail(SysError(errno));
  if (err != 0) return base::Fail(SysError(err));
  return {};
}

int Wait(Sock s, bool for_write, int timeout_ms) {
  pollfd p{};
  p.fd = Fd(s);
  p.events = for_write ? POLLOUT : POLLIN;
  int rc = ::poll(&p, 1, timeout_ms);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  return rc > 0 ? 1 : 0;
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
    ssize_t rc = ::send(Fd(s), p, n, MSG_NOSIGNAL);
    if (rc >= 0) return static_cast<size_t>(rc);
    if (errno == EINTR) continue;
    return base::Fail(SysError(errno));
  }
}

base::Result<Sock> Accept(Sock s) {
  for (;;) {
    int fd = ::accept4(Fd(s), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return Sock{fd};
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return base::Fail(SysError(errno));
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
