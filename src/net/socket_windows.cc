/*
 * Wraps Winsock TCP sockets in calls that return results instead of error codes, with non-blocking
 * handles and a poller to sleep on. A caller tries Recv, Send or ConnectStart first and turns to
 * the poller's Wait only when the call would block, because Winsock re-arms its readiness events
 * through such calls. A reader and a writer share one WinPoller, whose mutex guards the readiness
 * collected for both. Accept does its own waiting and borrows just the poller's shut event, so
 * Shut ends either kind of wait.
 */
#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "net/socket_os.h"
#include "net/tcp.h"

namespace vantrel::net::os {

// Callers test for this one to tell "wait and try again" from a real failure.
const base::Error ErrWouldBlock = base::Error::Sentinel("operation would block");
const base::Error ErrReset = base::Error::Sentinel("connection reset by peer");

namespace {
SOCKET S(Sock s) { return static_cast<SOCKET>(s); }

// Winsock refuses calls made before WSAStartup, so Resolve and Socket both come through here.
// call_once also holds concurrent first callers until the startup has run.
void Startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

base::Error SysError(int e) {
  if (e == WSAEWOULDBLOCK) return ErrWouldBlock;
  // An abort by the local stack and use after a shutdown count as a reset too; the text keeps the
  // code that tells them apart.
  if (e == WSAECONNRESET || e == WSAECONNABORTED || e == WSAESHUTDOWN) {
    return base::Errorf("Winsock error {}", e).As(ErrReset);
  }
  if (e == WSAECONNREFUSED) return base::Error("connection refused");
  if (e == WSAETIMEDOUT) return base::Error("connection timed out");
  return base::Errorf("Winsock error {}", e);
}

// Gives "" for a family other than IPv4 or IPv6. Ports are stored in network byte order: bytes 00
// 50 become 80.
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

base::Result<std::vector<Addr>> Resolve(const std::string& host, std::uint16_t port, bool passive,
                                        bool numeric_only) {
  Startup();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags |= AI_PASSIVE;
  if (numeric_only) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // A null host means the wildcard address when passive is set and loopback otherwise.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return base::Failf("lookup {}: Winsock error {}", host, rc);
  std::vector<Addr> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    Addr a;
    a.family = p->ai_family;
    auto* b = reinterpret_cast<const std::uint8_t*>(p->ai_addr);
    // Copied because freeaddrinfo releases the list; the size of raw later serves as the address
    // length for bind and connect.
    a.raw.assign(b, b + p->ai_addrlen);
    out.push_back(std::move(a));
  }
  freeaddrinfo(res);
  return out;
}

base::Result<Sock> Socket(const Addr& a) {
  Startup();
  // AcceptEx needs an overlapped listener, and a non-inherited handle cannot be kept open by a
  // child process.
  SOCKET s = ::WSASocketW(a.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return base::Fail(SysError(WSAGetLastError()));
  if (auto st = NonBlocking(s); !st) {
    closesocket(s);
    return base::Fail(st.error());
  }
  return static_cast<Sock>(s);
}

base::Status BindListen(Sock s, const Addr& a) {
  // Keeps other sockets from binding the same address and port; it must be set before bind to
  // count.
  BOOL excl = TRUE;
  ::setsockopt(S(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&excl), sizeof excl);
  if (::bind(S(s), reinterpret_cast<const sockaddr*>(a.raw.data()), static_cast<int>(a.raw.size())) != 0) {
    return base::Fail(SysError(WSAGetLastError()));
  }
  if (::listen(S(s), SOMAXCONN) != 0) return base::Fail(SysError(WSAGetLastError()));
  return {};
}

// True means connected at once. False means under way: wait for kWrite on the poller, then ask
// ConnectResult.
base::Result<bool> ConnectStart(Sock s, const Addr& a) {
  if (::connect(S(s), reinterpret_cast<const sockaddr*>(a.raw.data()), static_cast<int>(a.raw.size())) == 0) {
    return true;
  }
  int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK || e == WSAEINPROGRESS) return false;
  return base::Fail(SysError(e));
}

// SO_ERROR is also zero while the attempt is still pending, so success here does not prove a
// connection; the dialling code checks for a peer name as well.
base::Status ConnectResult(Sock s) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(S(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return base::Fail(SysError(WSAGetLastError()));
  }
  if (err != 0) return base::Fail(SysError(err));
  return {};
}

namespace {

// A socket has one WSAEventSelect event, which a reader and a writer may both
// wait on; whoever wakes first collects the network events (which resets
// that event), keeps what each side is owed in bits_, and sets the other
// side's own event so that it re-checks. Shut sets a manual-reset event that
// every wait includes.
class WinPoller final : public Poller {
 public:
  // Takes ownership of the four events, but the socket stays the caller's to close.
  WinPoller(SOCKET s, WSAEVENT net, HANDLE shut, HANDLE rd, HANDLE wr)
      : s_(s), net_(net), shut_ev_(shut), read_ev_(rd), write_ev_(wr) {}
  ~WinPoller() override {
    WSACloseEvent(net_);
    CloseHandle(shut_ev_);
    CloseHandle(read_ev_);
    CloseHandle(write_ev_);
  }

  // A negative timeout waits without limit, and zero checks once without sleeping. Shut wins over
  // pending readiness. kReady is a hint: the caller retries its call and waits again if that would
  // still block.
  Woke Wait(Want want, int timeout_ms) override {
    using Ms = std::chrono::milliseconds;
    std::optional<std::chrono::steady_clock::time_point> end;
    if (timeout_ms >= 0) end = std::chrono::steady_clock::now() + Ms(timeout_ms);
    const bool reader = want == Want::kRead;
    const unsigned bit = reader ? kReadBit : kWriteBit;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (shut_) return Woke::kShut;
        Collect();
        if (bits_ & bit) {
          // Readiness is used up here. Winsock reports it again only after a further recv or a
          // send that would block, so a caller that skips its retry may sleep through waiting
          // data.
          bits_ &= ~bit;
          return Woke::kReady;
        }
        if (reader && wake_reader_) {
          wake_reader_ = false;
          return Woke::kReady;
        }
      }
      DWORD left = WSA_INFINITE;
      if (end) {
        // Worked out afresh on each pass, so wake-ups meant for the other side do not stretch the
        // limit. Rounding up makes 0.4 ms left wait 1 ms instead of timing out early.
        auto ms = std::chrono::ceil<Ms>(*end - std::chrono::steady_clock::now()).count();
        if (ms <= 0) return Woke::kTimeout;
        left = static_cast<DWORD>(std::min<long long>(ms, 1 << 30));
      }
      WSAEVENT hs[3] = {shut_ev_, reader ? read_ev_ : write_ev_, net_};
      DWORD r = WSAWaitForMultipleEvents(3, hs, FALSE, left, FALSE);
      if (r == WSA_WAIT_TIMEOUT) return Woke::kTimeout;
      // The caller's own call reports a broken socket.
      if (r == WSA_WAIT_FAILED) return Woke::kReady;
      // Shut, our bits, a wake-up or new network events: sorted out above.
    }
  }

  // The flag lasts until a reader's Wait takes it, so a wake-up sent just before the reader sleeps
  // is not lost.
  void WakeReader() override {
    std::lock_guard lk(mu_);
    wake_reader_ = true;
    SetEvent(read_ev_);
  }

  void Shut() override {
    std::lock_guard lk(mu_);
    shut_ = true;
    SetEvent(shut_ev_);
  }

  // Set for good by Shut (manual reset).
  HANDLE ShutEvent() const { return shut_ev_; }

 private:
  static constexpr unsigned kReadBit = 1, kWriteBit = 2;

  // Call with mu_ held. WSAEnumNetworkEvents clears the socket's record and resets net_, so
  // whatever it returns must be kept in bits_ for both sides. If a reader collects FD_READ and
  // FD_WRITE together, it takes its own bit and write_ev_ wakes the writer to find the other.
  // Setting the collector's own event as well costs at most a spare pass later.
  void Collect() {
    WSANETWORKEVENTS ne{};
    if (WSAEnumNetworkEvents(s_, net_, &ne) != 0) return;
    long ev = ne.lNetworkEvents;
    if (ev & (FD_READ | FD_ACCEPT | FD_OOB | FD_CLOSE)) {
      bits_ |= kReadBit;
      SetEvent(read_ev_);
    }
    // A reset shows only as FD_CLOSE: the writer must hear of it too.
    if (ev & (FD_WRITE | FD_CONNECT | FD_CLOSE)) {
      bits_ |= kWriteBit;
      SetEvent(write_ev_);
    }
  }

  const SOCKET s_;
  const WSAEVENT net_;
  // An auto-reset event releases a single waiter, so this suits one reader and one writer at a
  // time.
  const HANDLE shut_ev_, read_ev_, write_ev_;  // manual, auto, auto reset
  std::mutex mu_;
  unsigned bits_ = 0;
  bool shut_ = false;
  bool wake_reader_ = false;
};

}  // namespace

// On failure the events made so far are closed and the socket is left open for the caller to
// close.
base::Result<std::unique_ptr<Poller>> Poller::New(Sock s) {
  WSAEVENT net = WSACreateEvent();
  HANDLE shut = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE rd = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE wr = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (net == WSA_INVALID_EVENT || !shut || !rd || !wr ||
      WSAEventSelect(S(s), net, FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE | FD_OOB) != 0) {
    // Read before the cleanup, whose calls may overwrite the last error.
    int e = WSAGetLastError();
    if (net != WSA_INVALID_EVENT) WSACloseEvent(net);
    for (HANDLE h : {shut, rd, wr}) {
      if (h) CloseHandle(h);
    }
    return base::Fail(SysError(e));
  }
  return std::unique_ptr<Poller>(new WinPoller(S(s), net, shut, rd, wr));
}

// Zero means the peer has finished sending, provided n was not zero.
base::Result<size_t> Recv(Sock s, std::uint8_t* p, size_t n) {
  int want = static_cast<int>(std::min<size_t>(n, 1 << 30));
  int rc = ::recv(S(s), reinterpret_cast<char*>(p), want, 0);
  if (rc >= 0) return static_cast<size_t>(rc);
  return base::Fail(SysError(WSAGetLastError()));
}

base::Result<size_t> Send(Sock s, const std::uint8_t* p, size_t n) {
  // send takes an int length, so a larger buffer is cut to 1 << 30 bytes and the caller must loop
  // on the count: 3 GiB needs at least three calls.
  int want = static_cast<int>(std::min<size_t>(n, 1 << 30));
  int rc = ::send(S(s), reinterpret_cast<const char*>(p), want, 0);
  if (rc >= 0) return static_cast<size_t>(rc);
  return base::Fail(SysError(WSAGetLastError()));
}

// A listener waits in an overlapped AcceptEx, not for FD_ACCEPT: Wine can
// report FD_ACCEPT for a connection that an accept() already took (a
// readiness it saw before that accept), and then re-arms FD_ACCEPT only on an
// accept() that succeeds, so a listener that went back to waiting after
// WSAEWOULDBLOCK slept for good with connections queued. A pending AcceptEx
// is served whenever a connection comes, whatever was reported before.
base::Result<Sock> Accept(Sock s, Poller& p) {
  // The cast relies on Poller::New, which builds a WinPoller.
  const HANDLE shut = static_cast<WinPoller&>(p).ShutEvent();
  if (WaitForSingleObject(shut, 0) == WAIT_OBJECT_0) return base::Fail(base::ErrClosed);
  sockaddr_storage local{};
  int local_len = sizeof local;
  if (::getsockname(S(s), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return base::Fail(SysError(WSAGetLastError()));
  }
  // AcceptEx fills a socket made beforehand, which must have the listener's address family.
  SOCKET c = ::WSASocketW(local.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (c == INVALID_SOCKET) return base::Fail(SysError(WSAGetLastError()));
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!done) {
    int e = static_cast<int>(GetLastError());
    closesocket(c);
    return base::Fail(SysError(e));
  }
  // Closes the new socket on every early return; keep is set once it passes to the caller.
  struct Cleanup {
    HANDLE done;
    SOCKET c;
    bool keep = false;
    ~Cleanup() {
      CloseHandle(done);
      if (!keep) closesocket(c);
    }
  } cleanup{done, c};

  // AcceptEx wants 16 bytes beyond the address size for each of its two addresses: 128 + 16 = 144,
  // so 288 in all.
  constexpr DWORD kAddrLen = sizeof(sockaddr_storage) + 16;
  char addrs[2 * kAddrLen];
  OVERLAPPED ov{};
  ov.hEvent = done;
  DWORD got = 0;
  // The zero receive length completes the call on connection, without waiting for the peer's first
  // bytes.
  if (!::AcceptEx(S(s), c, addrs, 0, kAddrLen, kAddrLen, &got, &ov)) {
    int e = WSAGetLastError();
    if (e != ERROR_IO_PENDING) return base::Fail(SysError(e));
    HANDLE hs[2] = {shut, done};
    // Index 1 is done; a shut or a failed wait cancels. A connection that beats the cancel still
    // completes below and is returned.
    if (WaitForMultipleObjects(2, hs, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) CancelIoEx(HANDLE(S(s)), &ov);
    // The AcceptEx is over (done, failed or cancelled) before ov and addrs go.
    DWORD flags = 0;
    if (!WSAGetOverlappedResult(S(s), &ov, &got, TRUE, &flags)) {
      e = WSAGetLastError();
      // A cancelled call reports an abort, so the shut event decides whether the caller sees
      // ErrClosed.
      if (WaitForSingleObject(shut, 0) == WAIT_OBJECT_0) return base::Fail(base::ErrClosed);
      return base::Fail(SysError(e));
    }
  }
  SOCKET ls = S(s);
  // Until this is set, getsockname, getpeername and shutdown do not work on the accepted socket.
  if (::setsockopt(c, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&ls), sizeof ls) !=
      0) {
    return base::Fail(SysError(WSAGetLastError()));
  }
  if (auto st = NonBlocking(c); !st) return base::Fail(st.error());
  cleanup.keep = true;
  return static_cast<Sock>(c);
}

void ShutdownWrite(Sock s) { ::shutdown(S(s), SD_SEND); }
// Leaves the handle open, so its value cannot be reused while another thread is still in a call;
// CloseSock releases it.
void ShutdownBoth(Sock s) { ::shutdown(S(s), SD_BOTH); }
void CloseSock(Sock s) {
  if (s != kBadSock) ::closesocket(S(s));
}

// Turning it on disables Nagle's algorithm, so small writes do not wait for earlier data to be
// acknowledged.
base::Status NoDelay(Sock s, bool on) {
  BOOL v = on ? TRUE : FALSE;
  if (::setsockopt(S(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof v) != 0) {
    return base::Fail(SysError(WSAGetLastError()));
  }
  return {};
}

// After a bind to port 0 this shows the port the system picked.
std::string LocalName(Sock s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(S(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return Name(ss);
}

// The empty result also tells the dialling code that the socket is not connected yet.
std::string PeerName(Sock s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getpeername(S(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return Name(ss);
}

}  // namespace vantrel::net::os
