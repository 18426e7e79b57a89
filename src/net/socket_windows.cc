#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include "net/socket_os.h"
#include "net/tcp.h"

namespace vantrel::net::os {

const base::Error ErrWouldBlock = base::Error::Sentinel("operation would block");
const base::Error ErrReset = base::Error::Sentinel("connection reset by peer");

namespace {
SOCKET S(Sock s) { return static_cast<SOCKET>(s); }

void Startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

base::Error SysError(int e) {
  if (e == WSAEWOULDBLOCK) return ErrWouldBlock;
  if (e == WSAECONNRESET || e == WSAECONNABORTED || e == WSAESHUTDOWN) {
    return base::Errorf("Winsock error {}", e).As(ErrReset);
  }
  if (e == WSAECONNREFUSED) return base::Error("connection refused");
  if (e == WSAETIMEDOUT) return base::Error("connection timed out");
  return base::Errorf("Winsock error {}", e);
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

base::Status NonBlocking(SOCKET s) {
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) return base::Fail(SysError(WSAGetLastError()));
  return {};
}
}  // namespace

base::Result<std::vector<Addr>> Resolve(const std::string& host, std::uint16_t port, bool passive) {
  Startup();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return base::Failf("lookup {}: Winsock error {}", host, rc);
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
  Startup();
  SOCKET s = ::WSASocketW(a.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return base::Fail(SysError(WSAGetLastError()));
  if (auto st = NonBlocking(s); !st) {
    closesocket(s);
    return base::Fail(st.error());
  }
  return static_cast<Sock>(s);
}

base::Status BindListen(Sock s, const Addr& a) {
  BOOL excl = TRUE;
  ::setsockopt(S(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&excl), sizeof excl);
  if (::bind(S(s), reinterpret_cast<const sockaddr*>(a.raw.data()), static_cast<int>(a.raw.size())) != 0) {
    return base::Fail(SysError(WSAGetLastError()));
  }
  if (::listen(S(s), SOMAXCONN) != 0) return base::Fail(SysError(WSAGetLastError()));
  return {};
}

base::Result<bool> ConnectStart(Sock s, const Addr& a) {
  if (::connect(S(s), reinterpret_cast<const sockaddr*>(a.raw.data()), static_cast<int>(a.raw.size())) == 0) {
    return true;
  }
  int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK || e == WSAEINPROGRESS) return false;
  return base::Fail(SysError(e));
}

base::Status ConnectResult(Sock s) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(S(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return base::Fail(SysError(WSAGetLastError()));
  }
  if (err != 0) return base::Fail(SysError(err));
  return {};
}

int Wait(Sock s, bool for_write, int timeout_ms) {
  fd_set set, ex;
  FD_ZERO(&set);
  FD_ZERO(&ex);
  FD_SET(S(s), &set);
  FD_SET(S(s), &ex);  // a failed connect shows in the exception set
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  int rc = for_write ? ::select(0, nullptr, &set, &ex, &tv) : ::select(0, &set, nullptr, &ex, &tv);
  if (rc == SOCKET_ERROR) return -1;
  return rc > 0 ? 1 : 0;
}

base::Result<size_t> Recv(Sock s, std::uint8_t* p, size_t n) {
  int want = static_cast<int>(std::min<size_t>(n, 1 << 30));
  int rc = ::recv(S(s), reinterpret_cast<char*>(p), want, 0);
  if (rc >= 0) return static_cast<size_t>(rc);
  return base::Fail(SysError(WSAGetLastError()));
}

base::Result<size_t> Send(Sock s, const std::uint8_t* p, size_t n) {
  int want = static_cast<int>(std::min<size_t>(n, 1 << 30));
  int rc = ::send(S(s), reinterpret_cast<const char*>(p), want, 0);
  if (rc >= 0) return static_cast<size_t>(rc);
  return base::Fail(SysError(WSAGetLastError()));
}

base::Result<Sock> Accept(Sock s) {
  SOCKET c = ::accept(S(s), nullptr, nullptr);
  if (c == INVALID_SOCKET) return base::Fail(SysError(WSAGetLastError()));
  // An accepted socket inherits non-blocking mode; set it anyway.
  if (auto st = NonBlocking(c); !st) {
    closesocket(c);
    return base::Fail(st.error());
  }
  return static_cast<Sock>(c);
}

void ShutdownWrite(Sock s) { ::shutdown(S(s), SD_SEND); }
void ShutdownBoth(Sock s) { ::shutdown(S(s), SD_BOTH); }
void CloseSock(Sock s) {
  if (s != kBadSock) ::closesocket(S(s));
}

base::Status NoDelay(Sock s, bool on) {
  BOOL v = on ? TRUE : FALSE;
  if (::setsockopt(S(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof v) != 0) {
    return base::Fail(SysError(WSAGetLastError()));
  }
  return {};
}

std::string LocalName(Sock s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(S(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return Name(ss);
}

std::string PeerName(Sock s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getpeername(S(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return Name(ss);
}

}  // namespace vantrel::net::os
