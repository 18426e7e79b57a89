#include "resilient/frame.h"

#include <algorithm>

#include "base/bytes.h"

namespace vantrel::resilient {

const base::Error ErrProtocol = base::Error::Sentinel("resilient: protocol error");

base::Bytes EncodeU64(std::uint8_t type, std::uint64_t value) {
  base::Bytes f(kControlFrameSize);
  f[0] = type;
  base::PutU64(f.data() + 1, value);
  return f;
}

base::Bytes EncodeData(std::uint64_t seq, base::ByteSpan payload) {
  base::Bytes f(kDataHeaderSize + payload.size());
  f[0] = kData;
  base::PutU64(f.data() + 1, seq);
  base::PutU32(f.data() + 9, static_cast<std::uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), f.begin() + kDataHeaderSize);
  return f;
}

namespace {
// ReadFull, with an end of stream after the first byte of a frame counted
// as unexpected.
base::Status ReadRest(base::Stream& s, base::MutableByteSpan buf) {
  auto r = base::ReadFull(s, buf);
  if (!r && base::Is(r.error(), base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
  return r;
}
}  // namespace

base::Result<Frame> ReadFrame(base::Stream& s) {
  std::uint8_t head[kControlFrameSize];
  // The type alone first, so that a bad one fails without waiting for more.
  if (auto r = base::ReadFull(s, base::MutableByteSpan(head, 1)); !r) return base::Fail(r.error());
  Frame f;
  f.type = head[0];
  if (f.type < kHello || f.type > kPong) return base::Fail(ErrProtocol);
  if (auto r = ReadRest(s, base::MutableByteSpan(head + 1, 8)); !r) return base::Fail(r.error());
  f.value = base::GetU64(head + 1);
  if (f.type != kData) return f;
  std::uint8_t len[4];
  if (auto r = ReadRest(s, len); !r) return base::Fail(r.error());
  std::uint32_t n = base::GetU32(len);
  if (n > kMaxChunk) return base::Fail(ErrProtocol);
  f.payload.resize(n);
  if (n > 0) {
    if (auto r = ReadRest(s, f.payload); !r) return base::Fail(r.error());
  }
  return f;
}

}  // namespace vantrel::resilient
