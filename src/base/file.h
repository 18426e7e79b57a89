// Files with the project's permissions: folders 0700, private files 0600,
// whole-or-nothing replacement by a temporary name and a rename, and reads
// bounded by a size limit. On Windows the same calls do the closest thing
// (there are no mode bits to set) and do not fail for want of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::base {

namespace fs = std::filesystem;

// Creates the folder and its missing parents; new folders get mode 0700.
Status MakeDirs(const fs::path& dir);
// Writes (creating or replacing the content); the file has exactly `mode`
// afterwards, also when it existed with another one. Where the mode cannot
// be set, the old content stays and the call fails.
Status WriteFile(const fs::path& path, std::span<const std::uint8_t> data, int mode = 0600);
Status WriteFile(const fs::path& path, std::string_view data, int mode = 0600);
// The same for a file that must not exist yet: fails with ErrExist when it
// does, so a file of that name made by someone else is never written into.
Status WriteNewFile(const fs::path& path, std::span<const std::uint8_t> data, int mode = 0600);
// Writes a temporary file beside `path`, then renames it over `path`, so a
// reader sees either the old content or the new, never a part. The file in
// place afterwards is a new one, of this process's user, with `mode`.
Status AtomicWriteFile(const fs::path& path, std::span<const std::uint8_t> data, int mode = 0600);
Status AtomicWriteFile(const fs::path& path, std::string_view data, int mode = 0600);
// A file open for writing, made by CreateNewFile. Writes go to the end, as
// they come (no buffering here: callers write in large pieces). Not
// thread-safe; the destructor closes it when Close was not called.
class FileWriter {
 public:
  virtual ~FileWriter();
  virtual Status Write(std::span<const std::uint8_t> data) = 0;
  // Closes the file; later writes fail.
  virtual Status Close() = 0;
};
// Creates a file that must not exist yet (fails with ErrExist when it does)
// with `mode`, open for writing; others may read it while it grows.
Result<std::unique_ptr<FileWriter>> CreateNewFile(const fs::path& path, int mode = 0600);

// Reads the whole file; fails when it is larger than `limit`. A missing file
// fails with an error that IsNotExist() recognises.
Result<std::vector<std::uint8_t>> ReadFile(const fs::path& path, size_t limit);
Result<std::string> ReadTextFile(const fs::path& path, size_t limit);

// The error of a missing file.
extern const Error ErrNotExist;
// The error of a file that had to be new but was already there.
extern const Error ErrExist;

// Sets mode bits where the OS has them; a no-op success elsewhere.
Status Chmod(const fs::path& path, int mode);

}  // namespace vantrel::base
