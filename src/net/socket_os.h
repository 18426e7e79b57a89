// The OS side of the TCP sockets: a thin shim over POSIX sockets or Winsock,
// one implementation file per OS. Sockets made here are non-blocking.
#pragma once

#include <cstdint>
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

base::Result<std::vector<Addr>> Resolve(const std::string& host, std::uint16_t port, bool passive);
base::Result<Sock> Socket(const Addr& a);
base::Status BindListen(Sock s, const Addr& a);
// true: connected at once; false: in progress (wait for writable, then
// ConnectResult).
base::Result<bool> ConnectStart(Sock s, const Addr& a);
base::Status ConnectResult(Sock s);
// 1 ready, 0 time-out, -1 error.
int Wait(Sock s, bool for_write, int timeout_ms);
base::Result<size_t> Recv(Sock s, std::uint8_t* p, size_t n);  // 0: orderly end
base::Result<size_t> Send(Sock s, const std::uint8_t* p, size_t n);
base::Result<Sock> Accept(Sock s);
void ShutdownWrite(Sock s);
void ShutdownBoth(Sock s);
void CloseSock(Sock s);
base::Status NoDelay(Sock s, bool on);
std::string LocalName(Sock s);
std::string PeerName(Sock s);

}  // namespace vantrel::net::os
