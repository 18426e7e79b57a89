// Byte streams, the common currency between layers.
//
// Contract of every Stream:
// - Read blocks until at least one byte is there and returns how many it
//   put into buf (never 0 for a non-empty buf), or ErrEOF once the other
//   side finished writing and everything was read, or another error.
// - Write writes all of buf or fails.
// - Close may be called from any thread at any time, more than once; it ends
//   every blocked Read and Write on this stream. Later calls fail with
//   ErrClosed.
// - CloseWrite (where HasCloseWrite()) ends this side's writing: the peer
//   reads ErrEOF after the data already written, and this side can go on
//   reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::base {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;

inline ByteSpan AsBytes(std::string_view s) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline std::string AsString(ByteSpan b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

class Stream {
 public:
  virtual ~Stream();
  virtual Result<size_t> Read(MutableByteSpan buf) = 0;
  virtual Result<size_t> Write(ByteSpan buf) = 0;
  virtual Status Close() = 0;
  virtual bool HasCloseWrite() const { return false; }
  virtual Status CloseWrite() { return Fail(ErrNotSupported); }
};

using StreamPtr = std::shared_ptr<Stream>;

// Fills buf completely. ErrEOF when the stream ended before the first byte,
// ErrUnexpectedEOF when it ended part way.
Status ReadFull(Stream& s, MutableByteSpan buf);
// Write, for symmetry with ReadFull (Write already writes everything).
Status WriteAll(Stream& s, ByteSpan buf);
inline Status WriteAll(Stream& s, std::string_view text) { return WriteAll(s, AsBytes(text)); }
// Copies until src ends; the count of bytes copied. ErrEOF from src is
// success; any other error is returned.
Result<std::uint64_t> Copy(Stream& dst, Stream& src);

// Closes `s` when ctx is done, for as long as the registration lives: the
// way a context ends a blocked Read or Write.
[[nodiscard]] Context::Registration CloseOnDone(const ContextPtr& ctx, StreamPtr s);

}  // namespace vantrel::base
