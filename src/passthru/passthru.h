// The bus frame protocol carries the operations of a raw CAN bus over any
// ordered, reliable byte stream. Serve runs a vci::Bus behind a stream;
// Client is the other end. The protocol is strictly request-reply.
//
// Every message is a frame: a 4-byte big-endian length L (1 + payload
// length, 1 to 65536), an op byte and L-1 payload bytes. A reply carries its
// request's op with bit 7 set.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/stream.h"
#include "vci/bus.h"

namespace vantrel::passthru {

// Request ops; a reply is op | 0x80.
enum Op : std::uint8_t {
  kConnect = 0x01,
  kDisconnect = 0x02,
  kSend = 0x03,
  kRecv = 0x04,
  kVolts = 0x05,
  kFlush = 0x06,
};

// Largest value of the length field.
inline constexpr std::uint32_t kMaxFrameLength = 65536;
// Most data bytes a Send request may carry.
inline constexpr size_t kMaxSendData = 64;

// Serves requests from `rw` on `bus`, one at a time, until the stream ends
// (success) or fails. Ends with an error on a read or write error, a bad
// frame length, a short Connect or Recv request and an unknown op; bus
// errors travel in the replies and a malformed Send is answered. Closes the
// bus on every return; never closes the stream.
base::Status Serve(base::Stream& rw, vci::Bus& bus);

// The client end. It keeps no state between calls and has no lock: one task
// at a time, since a reply is matched to its request only by order.
class Client {
 public:
  explicit Client(base::StreamPtr rw) : rw(std::move(rw)) {}

  base::Status Connect(bool ext, int baud);
  // Only an error of the stream or of the reply's op is returned.
  base::Status Disconnect();
  // At most 64 data bytes.
  base::Status Send(const vci::Frame& frame);
  // The timeout travels in whole milliseconds.
  base::Result<std::optional<vci::Frame>> Recv(vci::Duration timeout);
  base::Result<double> Volts();
  // Only an error of the stream or of the reply's op is returned.
  base::Status Flush();

 private:
  struct Reply {
    std::uint8_t status;
    base::Bytes payload;
  };
  base::Result<Reply> call(std::uint8_t op, base::ByteSpan payload);

  base::StreamPtr rw;
};

inline Client NewClient(base::StreamPtr rw) { return Client(std::move(rw)); }

}  // namespace vantrel::passthru
