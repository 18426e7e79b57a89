/*
 * Converts bytes to text and back, in hex and in two Base64 forms. The public Base64 functions
 * only choose an alphabet and whether padding applies; one shared encoder and one shared decoder
 * do the work. Decoding stops at the first fault and returns an error in place of partial output.
 * No state is kept between calls.
 */
#include "base/codec.h"

namespace vantrel::base {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The unsigned cast keeps bytes from 0x80 up positive where char is signed, so 0xff prints as
// U+00FF. Only printable ASCII is also shown in quotes.
Error InvalidHexByte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", u, c);
  return Errorf("encoding/hex: invalid byte: U+{:04X}", u);
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode64(std::span<const std::uint8_t> b, const char* alpha, bool pad) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = b.size() - i;
  if (rest > 0) {
    // One left-over byte yields two characters and two yield three, with the missing low bits
    // zero: 'f' (0x66) splits into 25 and 32, giving "Zg", then "==" if padded.
    std::uint32_t v = std::uint32_t{b[i]} << 16;
    if (rest == 2) v |= std::uint32_t{b[i + 1]} << 8;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (rest == 2) out += alpha[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::vector<std::uint8_t>> Decode64(std::string_view s, const char* alpha, bool pad) {
  int table[256];
  for (int& t : table) t = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alpha[i])] = i;
  size_t len = s.size();
  if (pad) {
    // The error names the start of the incomplete group: length 7 reports byte 4.
    if (len % 4 != 0) return Failf("base64: illegal data at input byte {}", len / 4 * 4);
    size_t p = 0;
    // Strips at most two '='. In "Z===" one is left over and fails the table lookup at byte 1.
    while (p < 2 && len > 0 && s[len - 1] == '=') {
      --len;
      ++p;
    }
  } else if (len % 4 == 1) {
    // A single character past the full groups carries 6 bits, too few for a byte.
    return Failf("base64: illegal data at input byte {}", len - 1);
  }
  std::vector<std::uint8_t> out;
  out.reserve(len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    int v = table[static_cast<unsigned char>(s[i])];
    if (v < 0) return Failf("base64: illegal data at input byte {}", i);
    // acc is never cleared: old bits shift out at the top, and the narrowing cast below drops
    // those already written. At most 6 unwritten bits carry over to the next character.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Leftover bits must be zero in canonical input.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Failf("base64: illegal data at input byte {}", len - 1);
  if (pad && len % 4 == 1) return Failf("base64: illegal data at input byte {}", len);
  return out;
}
}  // namespace

std::string HexEncode(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(b.size() * 2, '0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 15];
  }
  return out;
}

Result<std::vector<std::uint8_t>> HexDecode(std::string_view s) {
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 2);
  size_t i = 0;
  // Written as i + 1 < size because size - 1 would wrap on empty input. An odd last character is
  // left for the check after the loop.
  for (; i + 1 < s.size(); i += 2) {
    int hi = HexValue(s[i]);
    if (hi < 0) return Fail(InvalidHexByte(s[i]));
    int lo = HexValue(s[i + 1]);
    if (lo < 0) return Fail(InvalidHexByte(s[i + 1]));
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (s.size() % 2 == 1) {
    // An invalid last digit is named before the odd length, as a reader
    // would want to know about it first.
    if (HexValue(s.back()) < 0) return Fail(InvalidHexByte(s.back()));
    return Failf("encoding/hex: odd length hex string");
  }
  return out;
}

std::string Base64Encode(std::span<const std::uint8_t> b) { return Encode64(b, kStd, true); }
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view s) { return Decode64(s, kStd, true); }
std::string Base64URLEncode(std::span<const std::uint8_t> b) { return Encode64(b, kURL, false); }
Result<std::vector<std::uint8_t>> Base64URLDecode(std::string_view s) { return Decode64(s, kURL, false); }

}  // namespace vantrel::base
