/*
 * Both public functions walk UTF-8 text with nextCodePoint, which moves the index forward by at
 * least one byte on each call, so their loops end on malformed input too. psQuote copies the
 * original bytes and repeats those of a quote, while encodePS turns the code points into UTF-16
 * bytes and hands them to Base64.
 */
#include "platform/powershell.h"

#include <cstdint>
#include <vector>

#include "base/codec.h"

namespace vantrel::platform {

namespace {

// Decodes one UTF-8 sequence at s[i], advancing i; malformed input gives
// U+FFFD and advances one byte.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte. For E2 80 99, len is 3 and the mask 0x0F, so cp goes
  // from 0x2 to 0x80 to 0x2019.
  char32_t cp = b0 & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(len);
  return cp;
}

bool isSingleQuote(char32_t c) { return c == U'\'' || (c >= 0x2018 && c <= 0x201B); }

}  // namespace

std::string psQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = nextCodePoint(text, i);
    auto seq = text.substr(start, i - start);
    out += seq;
    if (isSingleQuote(c)) out += seq;
  }
  return out;
}

std::string encodePS(std::string_view script) {
  std::vector<std::uint8_t> units;
  units.reserve(script.size() * 2);
  auto put = [&](char32_t u) {
    units.push_back(static_cast<std::uint8_t>(u & 0xFF));
    units.push_back(static_cast<std::uint8_t>((u >> 8) & 0xFF));
  };
  size_t i = 0;
  while (i < script.size()) {
    char32_t c = nextCodePoint(script, i);
    if (c >= 0x10000) {
      // Splits the remaining 20 bits into a surrogate pair: U+1F600 leaves 0xF600, which gives
      // D83D and DE00.
      c -= 0x10000;
      put(0xD800 + (c >> 10));
      put(0xDC00 + (c & 0x3FF));
    } else {
      put(c);
    }
  }
  return base::Base64Encode(units);
}

}  // namespace vantrel::platform
