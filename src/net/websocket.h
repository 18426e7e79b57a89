// WebSocket client behind one interface: Boost.Beast over TCP or TLS
// (OpenSSL) on Linux, WinHTTP on Windows.
//
// A WebSocket is also a base::Stream of binary messages: Write sends its
// buffer as one binary message; Read returns the payload of the binary
// messages received, in order, as one continuous stream, without holding a
// whole message in memory (so a message may be of any size). A text message
// met by Read ends the stream with an error. Close sends a normal close
// (1000) and releases the connection; it ends blocked Reads and Writes.
//
// ReadMessage reads one whole message (text or binary) with a time limit;
// it is meant for the first messages of an exchange, before Read is used.
// One reader and one writer may work at the same time; Close and CloseWith
// may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/stream.h"

namespace vantrel::net {

enum class WsType { kText, kBinary };

struct WsMessage {
  WsType type = WsType::kBinary;
  base::Bytes data;
};

// Close status codes used by this system.
inline constexpr std::uint16_t kWsNormal = 1000;
inline constexpr std::uint16_t kWsProtocolError = 1002;
inline constexpr std::uint16_t kWsUnsupportedData = 1003;
inline constexpr std::uint16_t kWsPolicyViolation = 1008;

struct WsDialOptions {
  // Extra certificate authorities (a PEM file) trusted for wss besides the
  // system's; used by tests with their own certificate. Linux only.
  std::string ca_file;
};

class WebSocket : public base::Stream {
 public:
  // Reads one whole message of at most `limit` bytes. ctx (may be null)
  // bounds the wait: when it ends first the read fails with ctx's error and
  // the connection can only be closed afterwards.
  virtual base::Result<WsMessage> ReadMessage(const base::ContextPtr& ctx, size_t limit) = 0;
  virtual base::Status WriteMessage(WsType type, base::ByteSpan data) = 0;
  // Sends a close with `code` and `reason` (at most 123 bytes), waits a
  // short while for the peer's close, then releases the connection.
  virtual base::Status CloseWith(std::uint16_t code, std::string_view reason) = 0;
  // The close the peer sent, once one arrived: (code, reason).
  virtual std::optional<std::pair<std::uint16_t, std::string>> PeerClose() const = 0;
};

using WebSocketPtr = std::shared_ptr<WebSocket>;

// ReadMessage met a message larger than its limit.
extern const base::Error ErrWsMessageTooBig;

// The parts of a ws:// or wss:// URL that a dial needs.
struct WsTarget {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string host_header;  // "host" or "host:port" as written
  std::string target;       // escaped path and query, "/" at least
};
base::Result<WsTarget> ParseWsURL(std::string_view url);

// Opens a WebSocket to a "ws://" or "wss://" URL. ctx bounds the connect
// and the upgrade; the connection outlives it. Errors begin with
// "websocket: ".
base::Result<WebSocketPtr> DialWebSocket(const base::ContextPtr& ctx, std::string_view url,
                                         const WsDialOptions& opts = {});

}  // namespace vantrel::net
