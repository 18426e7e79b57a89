// TCP client and server sockets behind one small interface (POSIX sockets
// on Linux, Winsock on Windows). Addresses are "host:port" ("[::1]:80" for
// IPv6 literals).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/stream.h"

namespace vantrel::net {

class TcpConn : public base::Stream {
 public:
  // A Read blocked past the deadline (or started after it) fails with
  // base::ErrTimeout; the connection stays usable. nullopt: no deadline.
  virtual void SetReadDeadline(std::optional<base::TimePoint> deadline) = 0;
  virtual base::Status SetNoDelay(bool on) = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  bool HasCloseWrite() const override { return true; }
};

using TcpConnPtr = std::shared_ptr<TcpConn>;

class TcpListener {
 public:
  virtual ~TcpListener();
  // Blocks for the next connection; fails with base::ErrClosed once Close
  // was called (from any thread).
  virtual base::Result<TcpConnPtr> Accept() = 0;
  virtual void Close() = 0;
  // The bound address, with the real port when 0 was asked for.
  virtual std::string Addr() const = 0;
  virtual std::uint16_t Port() const = 0;
};

// Listens on "host:port" (port 0: any free port).
base::Result<std::unique_ptr<TcpListener>> Listen(std::string_view hostport);
// Connects to "host:port"; ctx's cancellation or deadline ends the attempt.
base::Result<TcpConnPtr> Dial(const base::ContextPtr& ctx, std::string_view hostport);
base::Result<TcpConnPtr> DialTimeout(std::string_view hostport, base::Duration timeout);

// Splits "host:port"; fails on a missing or bad port.
base::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace vantrel::net
