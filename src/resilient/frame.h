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

// A frame seen in place in a FrameReader's buffer.
struct FrameView {
  std::uint8_t type = 0;
  std::uint64_t value = 0;
  base::ByteSpan payload;  // data only; valid until the reader's next Next
};

// Reads frames of a link in large blocks and hands them out in place: the
// payload is not copied on its way out, and the frames that one block
// carries come out without another read. The errors are those of ReadFrame.
class FrameReader {
 public:
  explicit FrameReader(base::Stream& s);
  base::Result<FrameView> Next();
  // A whole frame is in the buffer: the next Next returns without reading.
  bool HasFrame() const;

 private:
  // The size of the frame at pos_ once its head is in, 0 while it is not;
  // ErrProtocol for a bad type or length.
  base::Result<size_t> frameSize() const;

  base::Stream& s_;
  base::Bytes buf_;
  size_t pos_ = 0, end_ = 0;
};

}  // namespace vantrel::resilient
