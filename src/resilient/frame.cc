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

// The buffer takes a whole frame and leaves room for a whole record of the
// secure channel, so that records open straight into it.
constexpr size_t kReadBlock = 65536;
constexpr size_t kReaderBuffer = kDataHeaderSize + kMaxChunk + kReadBlock;

FrameReader::FrameReader(base::Stream& s) : s_(s) {}

base::Result<size_t> FrameReader::frameSize() const {
  size_t have = end_ - pos_;
  if (have == 0) return 0;
  std::uint8_t type = buf_[pos_];
  if (type < kHello || type > kPong) return base::Fail(ErrProtocol);
  if (type != kData) return have >= kControlFrameSize ? kControlFrameSize : 0;
  if (have < kDataHeaderSize) return 0;
  std::uint32_t n = base::GetU32(buf_.data() + pos_ + 9);
  if (n > kMaxChunk) return base::Fail(ErrProtocol);
  return have >= kDataHeaderSize + n ? kDataHeaderSize + n : 0;
}

bool FrameReader::HasFrame() const {
  auto n = frameSize();
  return !n || *n > 0;  // an error is handed out without reading, too
}

base::Result<FrameView> FrameReader::Next() {
  if (buf_.empty()) buf_.resize(kReaderBuffer);
  for (;;) {
    auto size = frameSize();
    if (!size) return base::Fail(size.error());
    if (*size > 0) {
      const std::uint8_t* f = buf_.data() + pos_;
      pos_ += *size;
      FrameView v{f[0], base::GetU64(f + 1), {}};
      if (v.type == kData) v.payload = base::ByteSpan(f + kDataHeaderSize, *size - kDataHeaderSize);
      return v;
    }
    // Keep the start of a frame, and make room for a whole record after it.
    if (pos_ == end_) pos_ = end_ = 0;
    if (buf_.size() - end_ < kReadBlock) {
      std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
      end_ -= pos_;
      pos_ = 0;
    }
    auto n = s_.Read(base::MutableByteSpan(buf_.data() + end_, buf_.size() - end_));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF) && end_ > pos_) return base::Fail(base::ErrUnexpectedEOF);
      return base::Fail(n.error());
    }
    end_ += *n;
  }
}

}  // namespace vantrel::resilient
