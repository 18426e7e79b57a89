// A small WebSocket server for tests of the WebSocket client: each accepted
// connection runs a handler on a thread of its own, with blocking calls.
// Portable (Boost.Beast only); TLS is offered on Linux.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "net/websocket.h"

namespace vantrel::net::testing {

class WsSession {
 public:
  virtual ~WsSession();
  // The request target of the upgrade ("/x/room/abc?role=I").
  virtual std::string Target() const = 0;
  virtual base::Status Send(WsType type, base::ByteSpan data) = 0;
  base::Status SendText(std::string_view s) { return Send(WsType::kText, base::AsBytes(s)); }
  // One whole message; ErrEOF once the client closed (see ClientClose).
  virtual base::Result<WsMessage> Receive() = 0;
  // The close the client sent, once Receive met it.
  virtual std::optional<std::pair<std::uint16_t, std::string>> ClientClose() const = 0;
  virtual base::Status CloseWith(std::uint16_t code, std::string_view reason) = 0;
  // Drops the TCP connection without a close.
  virtual void Abort() = 0;
};

struct WsServerOptions {
  // Refuses every upgrade with this HTTP status and body (0: accept).
  int refuse_status = 0;
  std::string refuse_body;
  // Serves wss with a fresh self-signed certificate for "localhost" and
  // 127.0.0.1 (Linux only); its PEM file is CaFile().
  bool tls = false;
};

class WsServer {
 public:
  static base::Result<std::unique_ptr<WsServer>> Start(std::function<void(WsSession&)> handler,
                                                       WsServerOptions opts = {});
  virtual ~WsServer();
  // "ws://127.0.0.1:PORT" or "wss://localhost:PORT".
  virtual std::string URL() const = 0;
  virtual std::uint16_t Port() const = 0;
  virtual std::string CaFile() const = 0;
  // Waits for every handler to return and closes the listener.
  virtual void Stop() = 0;
};

}  // namespace vantrel::net::testing
