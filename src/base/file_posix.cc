#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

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
