// The OS side of base/file: one implementation per OS.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.h"

namespace vantrel::base {

namespace osfile {
// Creates or truncates `path` with `mode` (new files), writes all, syncs.
Status WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> data, int mode);
// Moves `from` over `to`, replacing it.
Status Replace(const std::filesystem::path& from, const std::filesystem::path& to);
unsigned long ProcessId();
}  // namespace osfile

}  // namespace vantrel::base
