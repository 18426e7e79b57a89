// Frames of the resilient link. Each starts with a one-byte type; numbers
// are unsigned big-endian. Control frames (hello, ack, ping, pong) carry one
// u64; a data frame carries a u64 sequence number, a u32 length of at most
// 32 KiB and the payload.
#pragma once

#include <cstdint>

#include "base/stream.h"

namespace vantrel::resilient {

// "resilient: protocol error": the peer broke the framing or the sequence
// rules; it ends the connection for good. Recognised through wrapping.
extern const base::Error ErrProtocol;

enum FrameType : std::uint8_t {
  kHello = 1,  // the sender's last in-order sequence number received
  kData = 2,
  kAck = 3,  // every seq up to the value has arrived
  kPing = 4,
  kPong = 5,
};

inline constexpr size_t kMaxChunk = 32768;
inline constexpr size_t kControlFrameSize = 9;
inline constexpr size_t kDataHeaderSize = 13;

struct Frame {
  std::uint8_t type = 0;
  std::uint64_t value = 0;  // the u64 of a control frame, the seq of data
  base::Bytes payload;      // data only
};

base::Bytes EncodeU64(std::uint8_t type, std::uint64_t value);
base::Bytes EncodeData(std::uint64_t seq, base::ByteSpan payload);

// Reads one whole frame. ErrProtocol for an unknown type or a data length
// above 32 KiB (nothing is allocated for it); stream errors as they are, an
// end of stream inside a frame as base::ErrUnexpectedEOF.
base::Result<Frame> ReadFrame(base::Stream& s);

}  // namespace vantrel::resilient
