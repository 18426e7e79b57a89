// Dialing a room of the relay, over raw TCP or WebSocket by the form of the
// relay address: an address holding "://" is a WebSocket relay URL
// ("wss://relay.example/base", "ws://127.0.0.1:8080"), anything else is a
// TCP "host:port".
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/stream.h"

namespace vantrel::transport {

using namespace std::chrono_literals;

struct Options {
  // How long to wait for the peer to join; tests shorten it.
  base::Duration pair_timeout = 65s;
  // How long one attempt to reach the relay may take (the connect; for
  // WebSocket the TLS handshake and the upgrade too). While a link is cut
  // the system's own connect waits out a growing back-off (a minute and
  // more), and the attempt that would succeed once the path is back is then
  // the one still sleeping: attempts this long, repeated, reach the relay
  // within seconds of its return.
  base::Duration connect_timeout = 10s;
};

// Joins `room` as `role` ('I' or 'R') at the relay and returns the paired
// connection: a byte stream carrying the peer's bytes, which the caller
// owns and closes. ctx bounds the connect (and, for WebSocket, the wait for
// the peer); the returned stream no longer depends on it. A connection that
// failed to join is closed before the error is returned.
base::Result<base::StreamPtr> Dial(const base::ContextPtr& ctx, std::string_view relay_addr,
                                   std::string_view room, char role, const Options& opts = {});

// True when `relay_addr` names a WebSocket relay.
bool IsWebSocketAddr(std::string_view relay_addr);

}  // namespace vantrel::transport
