#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_os.h"

namespace vantrel::base::osfile {

Status WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Failf("open {}: {}", path.string(), std::strerror(errno));
  // An existing file keeps its old mode through O_CREAT; set it as asked.
  (void)::fchmod(fd, static_cast<mode_t>(mode));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Failf("write {}: {}", path.string(), std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 && errno != EINVAL) {
    int e = errno;
    ::close(fd);
    return Failf("sync {}: {}", path.string(), std::strerror(e));
  }
  if (::close(fd) != 0) return Failf("close {}: {}", path.string(), std::strerror(errno));
  return {};
}

Status Replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Failf("rename {} {}: {}", from.string(), to.string(), std::strerror(errno));
  }
  return {};
}

unsigned long ProcessId() { return static_cast<unsigned long>(::getpid()); }

}  // namespace vantrel::base::osfile
