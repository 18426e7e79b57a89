/*
 * Implements the osfile functions on the Win32 API. One-shot writes run through writeTo(), which
 * opens, writes, flushes and closes in a single call, while CreateNewFile() passes its open handle
 * to a WindowsWriter that owns it until Close() or destruction. A name already taken, where a new
 * file is required, becomes ErrExist, which AtomicWriteFile() tests for; other failures carry the
 * system's error number.
 */
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/file_os.h"

namespace vantrel::base::osfile {

namespace {

// Call it before any other Win32 call, since that may overwrite the thread's last error.
std::string LastError() { return fmt::format("Windows error {}", ::GetLastError()); }

// Windows has no mode bits; the user's profile folders already keep other
// users out, so `mode` is not used here.
Status writeTo(const std::filesystem::path& path, std::span<const std::uint8_t> data, bool fresh) {
  // CREATE_NEW fails on an existing name, CREATE_ALWAYS empties it. Share mode 0 keeps others from
  // opening the file for reading or writing until the handle is closed.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, fresh ? CREATE_NEW : CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (fresh && (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)) {
      return Fail(Errorf("open {}: {}", path.string(), ErrExist));
    }
    return Failf("open {}: Windows error {}", path.string(), code);
  }
  size_t done = 0;
  while (done < data.size()) {
    // WriteFile takes a 32-bit count, so the minimum is taken as size_t before the cast. A buffer
    // of 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(h, data.data() + done, chunk, &wrote, nullptr)) {
      // Saved before CloseHandle(), which could replace the error code.
      auto err = LastError();
      ::CloseHandle(h);
      return Failf("write {}: {}", path.string(), err);
    }
    // Advances by what was really written, so a short write continues from the right byte.
    done += wrote;
  }
  // A write the disk never took is a failed write.
  if (!::FlushFileBuffers(h)) {
    auto err = LastError();
    ::CloseHandle(h);
    return Failf("sync {}: {}", path.string(), err);
  }
  if (!::CloseHandle(h)) return Failf("close {}: {}", path.string(), LastError());
  return {};
}

// INVALID_HANDLE_VALUE in h_ means closed: Write() then fails, and Close() succeeds without doing
// anything.
class WindowsWriter final : public FileWriter {
 public:
  WindowsWriter(HANDLE h, std::string name) : h_(h), name_(std::move(name)) {}
  // A failure to close is lost here; callers who need to know call Close() themselves first.
  ~WindowsWriter() override { (void)Close(); }

  Status Write(std::span<const std::uint8_t> data) override {
    if (h_ == INVALID_HANDLE_VALUE) return Failf("write {}: file closed", name_);
    size_t done = 0;
    while (done < data.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
      DWORD wrote = 0;
      if (!::WriteFile(h_, data.data() + done, chunk, &wrote, nullptr)) {
        return Failf("write {}: {}", name_, LastError());
      }
      done += wrote;
    }
    return {};
  }

  Status Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return {};
    // The member is cleared before closing, so even after a failed CloseHandle() the destructor
    // does not close the same handle again.
    HANDLE h = std::exchange(h_, INVALID_HANDLE_VALUE);
    if (!::CloseHandle(h)) return Failf("close {}: {}", name_, LastError());
    return {};
  }

 private:
  HANDLE h_;
  std::string name_;
};

}  // namespace

// No mode bits here either (see writeTo).
Result<std::unique_ptr<FileWriter>> CreateNewFile(const std::filesystem::path& path, int /*mode*/) {
  // FILE_SHARE_READ lets others read the file while it grows, provided their own open allows
  // sharing for writing.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      return Fail(Errorf("open {}: {}", path.string(), ErrExist));
    }
    return Failf("open {}: Windows error {}", path.string(), code);
  }
  return std::make_unique<WindowsWriter>(h, path.string());
}

Status WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> data, int /*mode*/) {
  return writeTo(path, data, false);
}

Status WriteNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> data, int /*mode*/) {
  return writeTo(path, data, true);
}

Status Replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without the replace flag an existing target would make the move fail. Write-through makes the
  // call return only once the move has reached the disk.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Failf("rename {} {}: {}", from.string(), to.string(), LastError());
  }
  return {};
}

unsigned long ProcessId() { return ::GetCurrentProcessId(); }

}  // namespace vantrel::base::osfile
