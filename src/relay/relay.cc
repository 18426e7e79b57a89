/*
 * Carries out the handshake for a relay room, for the client and for the relay. Join() sends the
 * bytes made by EncodeHello() and waits for a single answer byte under a read deadline, and
 * ReadHello() parses the same layout on the other side. Both sides hold to the same roles and room
 * lengths, and neither looks at the characters of the room name.
 */
#include "relay/relay.h"

#include <cstring>

namespace vantrel::relay {

namespace {

// The role is checked first, so its error wins when both arguments are bad.
base::Status CheckJoin(std::string_view room, char role) {
  if (role != 'I' && role != 'R') {
    // The role as a quoted character, escaped when it is not printable.
    std::string q;
    auto c = static_cast<unsigned char>(role);
    if (c == '\'' || c == '\\') {
      q = fmt::format("'\\{}'", role);
    } else if (c >= 0x20 && c < 0x7f) {
      q = fmt::format("'{}'", role);
    } else {
      q = fmt::format("'\\x{:02x}'", c);
    }
    return base::Failf("relay: unknown role {}", q);
  }
  if (room.empty() || room.size() > kMaxRoom) return base::Failf("relay: room must be 1..{} bytes", kMaxRoom);
  return {};
}

}  // namespace

base::Result<base::Bytes> EncodeHello(std::string_view room, char role) {
  if (auto st = CheckJoin(room, role); !st) return base::Fail(st.error());
  base::Bytes out;
  out.reserve(kHelloHeader + room.size());
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  // Fits in one byte because CheckJoin has limited the length to 64.
  out.push_back(static_cast<std::uint8_t>(room.size()));
  out.push_back(static_cast<std::uint8_t>(role));
  out.insert(out.end(), room.begin(), room.end());
  return out;
}

base::Status Join(net::TcpConn& conn, std::string_view room, char role, const JoinOptions& opts) {
  auto hello = EncodeHello(room, role);
  if (!hello) return base::Fail(hello.error());
  if (auto w = conn.Write(*hello); !w) return base::Fail(w.error());
  conn.SetReadDeadline(base::Clock::now() + opts.pair_timeout);
  std::uint8_t answer = 0;
  auto st = base::ReadFull(conn, base::MutableByteSpan(&answer, 1));
  if (!st) return base::Failf("relay: did not pair ({})", st.error());
  // Without this the pair deadline would stay on the connection and cut off later reads of the
  // peer's bytes.
  conn.SetReadDeadline(std::nullopt);
  if (answer != kPaired) return base::Fail(base::Error("relay: room is busy"));
  return {};
}

base::Result<Hello> ReadHello(base::Stream& s) {
  std::uint8_t head[kHelloHeader];
  if (auto st = base::ReadFull(s, head); !st) return base::Failf("relay: hello: {}", st.error());
  if (std::memcmp(head, kMagic.data(), kMagic.size()) != 0) return base::Failf("relay: hello: bad magic");
  size_t n = head[4];
  char role = static_cast<char>(head[5]);
  if (n == 0 || n > kMaxRoom) return base::Failf("relay: hello: room must be 1..{} bytes", kMaxRoom);
  if (role != 'I' && role != 'R') return base::Failf("relay: hello: unknown role {:#04x}", head[5]);
  Hello h;
  h.role = role;
  // n is 1..64 by now, so a client cannot make this allocate more. Reading exactly n bytes leaves
  // whatever follows in the stream.
  h.room.resize(n);
  if (auto st = base::ReadFull(s, base::MutableByteSpan(reinterpret_cast<std::uint8_t*>(h.room.data()), n));
      !st) {
    return base::Failf("relay: hello: {}", st.error());
  }
  return h;
}

}  // namespace vantrel::relay
