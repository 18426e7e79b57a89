// Joining a room of the relay over WebSocket.
//
// The room address is built from the relay URL: http becomes ws and https
// becomes wss (other schemes are kept), the path gets "/room/<room>" after
// its trailing slashes are cut, and the query gets role=I or role=R. Once the
// relay has paired the room it sends one text message, a JSON object with
// "type": "ready"; after that every binary message carries the peer's bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/stream.h"

namespace vantrel::wsconn {

using namespace std::chrono_literals;

struct Options {
  // How long to wait for the ready message; tests shorten it.
  base::Duration pair_timeout = 65s;
  // How long the connect, the TLS handshake and the upgrade may take.
  base::Duration connect_timeout = 10s;
};

// The WebSocket address of `room` for `role` at the relay URL.
// Fails with "wsconn: role must be I or R" or "wsconn: bad relay url: ...".
base::Result<std::string> RoomURL(std::string_view relay_url, std::string_view room, std::string_view role);

// Opens the room's WebSocket and waits for the ready message. Returns a byte
// stream: each Write is one binary message; Read returns the bytes of the
// binary messages received, in order, as one stream, whatever their size.
// The stream outlives ctx. Errors: "wsconn: role must be I or R",
// "wsconn: bad relay url: ...", "wsconn: dial: ...", "wsconn: did not pair:
// ..." (the socket is closed with 1008 "no pairing"), "wsconn: relay did not
// send ready" (closed with 1002 "unexpected message").
base::Result<base::StreamPtr> Dial(const base::ContextPtr& ctx, std::string_view relay_url,
                                   std::string_view room, std::string_view role, const Options& opts = {});

}  // namespace vantrel::wsconn
