// ISO-TP (ISO 15765-2) on classic CAN, as the practice car, the practice
// J2534 device and the quick scan speak it: segmentation of a payload into
// 8-byte frames, the one flow control frame they send (continue to send, no
// block limit, no separation time), and reassembly by CAN identifier.
// Sequence numbers are written but not checked on reassembly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/stream.h"

namespace vantrel::vci::isotp {

using Bytes = std::vector<std::uint8_t>;

// The first frame's length field has 12 bits.
inline constexpr size_t kMaxPayload = 0xFFF;

// The kind of a frame: the high nibble of its first byte.
inline constexpr std::uint8_t kSingle = 0;
inline constexpr std::uint8_t kFirst = 1;
inline constexpr std::uint8_t kConsecutive = 2;
inline constexpr std::uint8_t kFlowControl = 3;

// The kind of a frame's data; nullopt when it has none.
std::optional<std::uint8_t> KindOf(base::ByteSpan frame);

// The frames that carry `payload` (its first kMaxPayload bytes): one single
// frame below 8 bytes, else a first frame and consecutive frames numbered 1,
// 2, ... modulo 16. Every frame is padded with 0x00 to 8 bytes.
std::vector<Bytes> Segment(base::ByteSpan payload);

// 30 00 00 00 00 00 00 00.
Bytes FlowControl();

// The payload of a single frame: its data bytes 1..DL, when DL (the low
// nibble) is at least 1 and the frame holds DL more bytes; else nullopt.
std::optional<Bytes> SinglePayload(base::ByteSpan frame);

// Reassembly of the messages arriving on several identifiers at once.
class Reassembly {
 public:
  struct Step {
    // A first frame began a message: the sender waits for flow control.
    bool started = false;
    // A whole message: a single frame's payload, or the announced length
    // once the consecutive frames have brought it.
    std::optional<Bytes> message;
  };

  // Takes one frame received on `id`. A first frame (at least 2 bytes)
  // starts a message, replacing one under way on that identifier; a
  // consecutive frame adds its bytes after the first to the one under way;
  // frames of other kinds, and consecutive frames without a message under
  // way, give nothing.
  Step Take(std::uint32_t id, base::ByteSpan frame);

  // Forgets every message under way.
  void Clear() { partial_.clear(); }

 private:
  struct partial {
    size_t want = 0;
    Bytes buf;
  };
  std::map<std::uint32_t, partial> partial_;
};

}  // namespace vantrel::vci::isotp
