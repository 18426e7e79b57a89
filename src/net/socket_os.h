// The OS side of the TCP sockets: a thin shim over POSIX sockets or Winsock,
// one implementation file per OS. Sockets made here are non-blocking.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantrel::net::os {

using Sock = std::intptr_t;
inline constexpr Sock kBadSock = -1;

struct Addr {
  std::vector<std::uint8_t> raw;  // a sockaddr of the OS
  int family = 0;
};

// A would-block result of Recv, Send, Accept.
extern const base::Error ErrWouldBlock;
// The peer reset or left the connection (broken pipe, reset).
extern const base::Error ErrReset;

// The OS lookup (blocking). numeric_only: IP literals only, never asks a
// name server.
base::Result<std::vector<Addr>> Resolve(const std::string& host, std::uint16_t port, bool passive,
                                        bool numeric_only = false);
base::Result<Sock> Socket(const Addr& a);
base::Status BindListen(Sock s, const Addr& a);
// true: connected at once; false: in progress (wait for writable, then
// ConnectResult).
base::Result<bool> ConnectStart(Sock s, const Addr& a);
base::Status ConnectResult(Sock s);

// What a blocked call waits for: kRead is data, the end, or a connection to
// accept; kWrite is room to send or a finished connect.
enum class Want { kRead, kWrite };
enum class Woke { kReady, kTimeout, kShut };

// Readiness waits on one socket that other threads can end, without waking
// up in between: poll() on the socket and an eventfd on Linux, an event per
// socket (WSAEventSelect) plus wake-up events on Windows. At most one thread
// waits per Want at a time (one reader or acceptor, one writer or dialer).
class Poller {
 public:
  static base::Result<std::unique_ptr<Poller>> New(Sock s);
  virtual ~Poller() = default;
  // Blocks until the socket may be ready for `want` (the caller retries its
  // call, so an early kReady is harmless), until WakeReader (for kRead), or
  // for timeout_ms (-1: no limit). kShut at once and forever after Shut.
  virtual Woke Wait(Want want, int timeout_ms) = 0;
  // Ends the current Wait(kRead), or the next one when none is blocked
  // (returning kReady): a changed read deadline takes effect at once.
  virtual void WakeReader() = 0;
  // Ends every current and later Wait with kShut. Any thread may call it.
  virtual void Shut() = 0;
};
base::Result<size_t> Recv(Sock s, std::uint8_t* p, size_t n);  // 0: orderly end
base::Result<size_t> Send(Sock s, const std::uint8_t* p, size_t n);
// Takes the next connection of the listening socket s, sleeping until one
// comes; base::ErrClosed once p (s's own poller) is shut.
base::Result<Sock> Accept(Sock s, Poller& p);
void ShutdownWrite(Sock s);
void ShutdownBoth(Sock s);
void CloseSock(Sock s);
base::Status NoDelay(Sock s, bool on);
std::string LocalName(Sock s);
std::string PeerName(Sock s);

}  // namespace vantrel::net::os
