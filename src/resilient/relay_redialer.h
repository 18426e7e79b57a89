// The redial operation of a link through the relay: every call dials the
// relay, joins the room and runs the secure channel handshake with the
// pinned peer, so that each new link proves both identities again and
// reuses nothing of an earlier one.
#pragma once

#include <string>

#include "resilient/resilient.h"
#include "securechan/securechan.h"
#include "transport/transport.h"

namespace vantrel::resilient {

// How long one redial's handshake may take once the relay paired the room.
inline constexpr base::Duration kHandshakeLimit = std::chrono::seconds(20);

// role 'I' initiates the handshake (the technician); any other role
// responds (the shop). The returned stream is the secure channel; closing
// it closes the relay connection. A connection whose handshake failed is
// closed before the handshake's error is returned. A handshake that takes
// longer than `handshakeLimit` (a relay or peer that pairs and then stays
// silent) fails with "resilient: secure channel handshake timed out", so
// the redial counts as failed and the link tries again.
Redialer RelayRedialer(std::string relayAddr, std::string room, char role, securechan::Config config,
                       transport::Options dialOpts = {}, base::Duration handshakeLimit = kHandshakeLimit);

}  // namespace vantrel::resilient
