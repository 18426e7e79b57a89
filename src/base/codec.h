// Hexadecimal (lower case out, either case in) and Base64 (standard alphabet
// with padding, and the unpadded URL-safe form).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::base {

std::string HexEncode(std::span<const std::uint8_t> b);
// Fails on an odd length ("encoding/hex: odd length hex string") or a
// character that is not a hex digit ("encoding/hex: invalid byte: U+007A 'z'").
Result<std::vector<std::uint8_t>> HexDecode(std::string_view s);

std::string Base64Encode(std::span<const std::uint8_t> b);
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view s);
std::string Base64URLEncode(std::span<const std::uint8_t> b);  // no padding
Result<std::vector<std::uint8_t>> Base64URLDecode(std::string_view s);

}  // namespace vantrel::base
