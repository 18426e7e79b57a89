// The virtual scanner bridge: the factory software's pass-thru library
// dials the engine on loopback TCP, proves itself with the key of this run
// (the file "j2534.key" in the data folder) and is then joined, frame by
// frame, to a "j2534" stream of the technician's "obd" connection.
//
// On the way the bridge looks into the traffic: programming writes are
// judged by the connection's programming gate and refused with status 7
// when unsafe (the frame never reaches the shop), received messages feed
// the traffic facts, battery frames feed the gate, and every frame is
// recorded. Everything the library sends is untrusted input.
//
// The key, the listener and the routing are the virtual scanner's
// (scanner.h); here are the bridged connection itself and the pieces it is
// made of: the hello verdict, the decoding of a write request, and the
// refusal at hello.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "j2534rpc/rpc.h"
#include "net/tcp.h"

namespace vantrel::tech {

class techConn;

// The hello reply the library gets: code 0 and an empty text mean the
// hello is accepted (the caller then answers with the station's name).
struct helloVerdict {
  std::uint32_t code = 0;
  std::string text;
};

// Judges a decoded hello against the key of this run: a key that differs
// (compared in constant time, equal length first) or an empty expected key
// gives 8 and "Vantrel: llave equivocada. Cierra y abre Vantrel."; another
// protocol version than 1 gives 1 and the text asking to update.
helloVerdict judgeHello(const j2534rpc::Hello& hello, std::string_view key);

// The messages of a PassThruWriteMsgs request payload (u32 channel ID,
// u32 timeout, then at most 4096 messages); nullopt when it does not
// decode. Bytes after the messages are ignored, as the server ignores them.
std::optional<std::vector<j2534rpc::Msg>> writeMessages(base::ByteSpan payload);

// The reply that refuses a call: the reply type of the call with a reply head
// of status 7 and `text` (cut after its 79th byte), then a u32 0 (no
// message sent).
std::vector<std::uint8_t> refusedWrite(std::string_view text);

// Answers a library's hello with code 8 and `text` folded to ASCII, then
// closes the connection; allows 10 seconds for the whole exchange. A hello
// that does not arrive (or is not a hello) closes without a reply.
void rejectDriver(net::TcpConn& conn, std::string_view text);

// Bridges one pass-thru library connection over a "j2534" stream of the
// connection's link, the library having to present `key`; closes it on
// every way out.
void bridgeDriver(techConn& tc, net::TcpConnPtr c, const std::string& key);

}  // namespace vantrel::tech
