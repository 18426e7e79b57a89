// Joining a room of the relay over raw TCP.
//
// Both ends of a link dial the relay and ask for the same room, one as 'I'
// (the initiator, the technician) and one as 'R' (the responder, the shop).
// The client sends the join hello as the first bytes of the connection:
//
//   "VRX1" | room length n (1..64) | role 'I' or 'R' | room name (n bytes)
//
// and the relay answers with one byte once the room is paired: 'K' means
// paired, anything else means the role is already taken in that room. From
// then on the connection carries the peer's bytes unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/stream.h"
#include "net/tcp.h"

namespace vantrel::relay {

using namespace std::chrono_literals;

inline constexpr std::string_view kMagic = "VRX1";
inline constexpr size_t kMaxRoom = 64;
inline constexpr size_t kHelloHeader = 6;  // magic, length, role
inline constexpr std::uint8_t kPaired = 'K';
// How long a client waits for its peer to join the room.
inline constexpr base::Duration kPairTimeout = 65s;

struct JoinOptions {
  // Tests shorten it; the link always uses kPairTimeout.
  base::Duration pair_timeout = kPairTimeout;
};

// Joins `room` as `role` on an already connected TCP stream: sends the hello
// in one write, then waits up to the pair time-out for the relay's answer.
// Errors: "relay: unknown role 'x'", "relay: room must be 1..64 bytes" (both
// before anything is sent), the write error as it is, "relay: did not pair
// (<cause>)" when the answer does not come, "relay: room is busy".
base::Status Join(net::TcpConn& conn, std::string_view room, char role, const JoinOptions& opts = {});

// The hello for `room` and `role`, validated as Join validates them.
base::Result<base::Bytes> EncodeHello(std::string_view room, char role);

// The relay's side: a hello read from a client.
struct Hello {
  std::string room;
  char role = 0;
};
// Reads and checks one hello: the magic, a length of 1..64 and a role of
// 'I' or 'R'. Reads exactly the hello's bytes and never more.
base::Result<Hello> ReadHello(base::Stream& s);

}  // namespace vantrel::relay
