/*
 * Holds the portable half of file handling: folders, bounded reads and replacement by rename are
 * worked out here, while writing, exclusive creation and the rename itself go to osfile. Failures
 * come back as values whose text names the operation and the path. AtomicWriteFile() depends on
 * its order: the temporary file is completely written before Replace() touches the target.
 */
#include "base/file.h"

#include <atomic>
#include <cstdio>
#include <fstream>

#include "base/file_os.h"
#include "base/stream.h"

namespace vantrel::base {

const Error ErrNotExist = Error::Sentinel("file does not exist");
const Error ErrExist = Error::Sentinel("file already exists");

namespace {
std::string PathText(const fs::path& p) { return p.string(); }
}  // namespace

Status Chmod(const fs::path& path, int mode) {
  std::error_code ec;
  fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace, ec);
  if (ec && ec != std::errc::operation_not_supported) {
    return Failf("chmod {}: {}", PathText(path), ec.message());
  }
  return {};
}

Status MakeDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // A root is its own parent, so the second test ends the recursion there; a bare relative name
  // ends it by having no parent. With only "a" present, "a/b/c" recurses up to "a", then makes
  // "a/b" and "a/b/c".
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto st = MakeDirs(dir.parent_path());
    if (!st) return st;
  }
  if (!fs::create_directory(dir, ec)) {
    if (ec) return Failf("mkdir {}: {}", PathText(dir), ec.message());
    // No error and nothing created means the name was already there, perhaps made by another
    // process since the first check. A folder is accepted with the mode it has.
    if (fs::is_directory(dir, ec)) return {};
    return Failf("mkdir {}: not a folder", PathText(dir));
  }
  return Chmod(dir, 0700);
}

Status WriteFile(const fs::path& path, std::span<const std::uint8_t> data, int mode) {
  return osfile::WriteFile(path, data, mode);
}

Status WriteFile(const fs::path& path, std::string_view data, int mode) {
  return WriteFile(path, AsBytes(data), mode);
}

Status WriteNewFile(const fs::path& path, std::span<const std::uint8_t> data, int mode) {
  return osfile::WriteNewFile(path, data, mode);
}

FileWriter::~FileWriter() = default;

Result<std::unique_ptr<FileWriter>> CreateNewFile(const fs::path& path, int mode) {
  return osfile::CreateNewFile(path, mode);
}

Status AtomicWriteFile(const fs::path& path, std::span<const std::uint8_t> data, int mode) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  // The process id separates processes and the counter separates calls: in process 41 the first
  // write of "prefs.json" uses "prefs.json.tmp41-0". Staying in the target's folder keeps the
  // rename within one file system.
  tmp += fmt::format(".tmp{}-{}", osfile::ProcessId(), counter.fetch_add(1));
  // The temporary file is always one this call made: a leftover of a
  // process that had the same id (with whatever owner and mode) is removed,
  // not written into and moved into place.
  auto st = osfile::WriteNewFile(tmp, data, mode);
  if (!st && Is(st.error(), ErrExist)) {
    std::error_code ec;
    fs::remove(tmp, ec);
    st = osfile::WriteNewFile(tmp, data, mode);
  }
  if (!st) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return st;
  }
  st = osfile::Replace(tmp, path);
  if (!st) {
    // The outcome of the clean-up is dropped, so the caller gets the error of the rename.
    std::error_code ec;
    fs::remove(tmp, ec);
  }
  return st;
}

Status AtomicWriteFile(const fs::path& path, std::string_view data, int mode) {
  return AtomicWriteFile(path, AsBytes(data), mode);
}

Result<std::vector<std::uint8_t>> ReadFile(const fs::path& path, size_t limit) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return Fail(Errorf("open {}: {}", PathText(path), ErrNotExist));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: cannot read", PathText(path));
  std::vector<std::uint8_t> out;
  char buf[16384];
  while (in) {
    in.read(buf, sizeof buf);
    auto n = static_cast<size_t>(in.gcount());
    // Tested before appending, so `out` never grows past `limit`; a file of exactly `limit` bytes
    // passes. The last, short read ends the loop but its bytes still count: 20000 bytes arrive as
    // 16384 and 3616.
    if (out.size() + n > limit) return Failf("read {}: larger than {} bytes", PathText(path), limit);
    out.insert(out.end(), buf, buf + n);
  }
  if (in.bad()) return Failf("read {}: i/o error", PathText(path));
  return out;
}

Result<std::string> ReadTextFile(const fs::path& path, size_t limit) {
  auto b = ReadFile(path, limit);
  if (!b) return Fail(b.error());
  return std::string(b->begin(), b->end());
}

}  // namespace vantrel::base
