// The OS side of base/file: one implementation per OS.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace vantrel::base {

namespace osfile {
// Creates `path` or replaces the content of an existing file, writes all and
// syncs. The file has exactly `mode` afterwards: when the mode of an existing
// file cannot be set, nothing is written and the call fails, so content meant
// for the owner never lands in a file that others can read.
Status WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> data, int mode);
// The same for a file that must not exist yet (fails with ErrExist): a stale
// file of that name, with another owner or mode, is never reused.
Status WriteNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> data, int mode);
// A new file (ErrExist when there is one) with exactly `mode`, open for
// writing.
Result<std::unique_ptr<FileWriter>> CreateNewFile(const std::filesystem::path& path, int mode);
// Moves `from` over `to`, replacing it.
Status Replace(const std::filesystem::path& from, const std::filesystem::path& to);
unsigned long ProcessId();
}  // namespace osfile

}  // namespace vantrel::base
