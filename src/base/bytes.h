// Big-endian numbers: put/get at a pointer, an appending Writer and a
// bounds-checked Reader over a span.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::base {

// `p` must have room for two bytes; 0x0111 is stored as 01 11.
inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  // The shift falls from 24 to 0, so the highest byte lands at the lowest address.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
inline std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
  // Each byte is widened before its shift: as a plain int, 0x80 or more moved up by 24 bits would
  // not fit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline std::uint64_t GetU64(const std::uint8_t* p) {
  return (std::uint64_t{GetU32(p)} << 32) | GetU32(p + 4);
}

// Appends big-endian numbers and bytes to a vector.
class Writer {
 public:
  // Keeps a reference, so `out` must outlive the Writer; what it already holds stays in front.
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) { Put(v, 2); }
  void U32(std::uint32_t v) { Put(v, 4); }
  void U64(std::uint64_t v) { Put(v, 8); }
  void Raw(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

 private:
  void Put(std::uint64_t v, int n) {
    // Highest byte first: for 0x8003 and n = 2, i = 1 appends 80 and i = 0 appends 03.
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t>& out_;
};

// Reads big-endian numbers from a span. A read past the end returns nullopt
// and leaves the position where it was.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  // `pos_` never passes the end of `in_`, so this subtraction cannot wrap around.
  size_t Remaining() const { return in_.size() - pos_; }
  size_t Position() const { return pos_; }
  bool Empty() const { return Remaining() == 0; }
  std::optional<std::uint8_t> U8() {
    if (Remaining() < 1) return std::nullopt;
    return in_[pos_++];
  }
  std::optional<std::uint16_t> U16() { return Get<std::uint16_t>(2); }
  std::optional<std::uint32_t> U32() { return Get<std::uint32_t>(4); }
  std::optional<std::uint64_t> U64() { return Get<std::uint64_t>(8); }
  // The result is a view into the input, not a copy, and is valid only as long as the underlying
  // bytes are.
  std::optional<std::span<const std::uint8_t>> Raw(size_t n) {
    if (Remaining() < n) return std::nullopt;
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // Takes everything left and moves to the end; a second call gives an empty span.
  std::span<const std::uint8_t> Rest() {
    auto s = in_.subspan(pos_);
    pos_ = in_.size();
    return s;
  }

 private:
  template <typename T>
  std::optional<T> Get(int n) {
    // Checked before `pos_` moves, so a failed read can be retried as a smaller one.
    if (Remaining() < static_cast<size_t>(n)) return std::nullopt;
    std::uint64_t v = 0;
    // Earlier bytes move up as later ones arrive: 01 11 gives 0x01, then 0x0111.
    for (int i = 0; i < n; ++i) v = (v << 8) | in_[pos_ + i];
    pos_ += n;
    return static_cast<T>(v);
  }
  std::span<const std::uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace vantrel::base
