#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/file_os.h"

namespace vantrel::base::osfile {

namespace {

Status writeTo(const std::filesystem::path& path, std::span<const std::uint8_t> data, int mode, bool fresh) {
  // An existing file is not truncated on open: its content stays until its
  // mode is right.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (fresh ? O_EXCL : 0);
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) {
    int e = errno;
    if (fresh && e == EEXIST) return Fail(Errorf("open {}: {}", path.string(), ErrExist));
    return Failf("open {}: {}", path.string(), std::strerror(e));
  }
  auto fail = [&](const char* what, int e) {
    ::close(fd);
    return Failf("{} {}: {}", what, path.string(), std::strerror(e));
  };
  // An existing file keeps its old mode through O_CREAT, and a new one gets
  // the mode less the umask: set it as asked. If that fails, the file keeps
  // a mode that may let others read it, so nothing goes into it.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  if (!fresh && ::ftruncate(fd, 0) != 0) return fail("truncate", errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 && errno != EINVAL) return fail("sync", errno);
  if (::close(fd) != 0) return Failf("close {}: {}", path.string(), std::strerror(errno));
  return {};
}

class PosixWriter final : public FileWriter {
 public:
  PosixWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~PosixWriter() override { (void)Close(); }

  Status Write(std::span<const std::uint8_t> data) override {
    if (fd_ < 0) return Failf("write {}: file closed", name_);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failf("write {}: {}", name_, std::strerror(errno));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Status Close() override {
    if (fd_ < 0) return {};
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Failf("close {}: {}", name_, std::strerror(errno));
    return {};
  }

 private:
  int fd_;
  std::string name_;
};

}  // namespace

Result<std::unique_ptr<FileWriter>> CreateNewFile(const std::filesystem::path& path, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    int e = errno;
    if (e == EEXIST) return Fail(Errorf("open {}: {}", path.string(), ErrExist));
    return Failf("open {}: {}", path.string(), std::strerror(e));
  }
  // The umask may have taken bits off; the file is ours and new, so set the
  // mode as asked.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return Failf("chmod {}: {}", path.string(), std::strerror(e));
  }
  return std::make_unique<PosixWriter>(fd, path.string());
}

Status WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> data, int mode) {
  return writeTo(path, data, mode, false);
}

Status WriteNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> data, int mode) {
  return writeTo(path, data, mode, true);
}

Status Replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Failf("rename {} {}: {}", from.string(), to.string(), std::strerror(errno));
  }
  return {};
}

unsigned long ProcessId() { return static_cast<unsigned long>(::getpid()); }

}  // namespace vantrel::base::osfile
