/*
 * Passes settings on through the environment, which child processes inherit, and waits on a
 * process by its id.
 */
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "testos.h"

namespace vantrel::update::testing {

std::string TrustAuthority(const std::string& pemFile) {
  ::setenv("SSL_CERT_FILE", pemFile.c_str(), 1);
  return "";
}

void ForgetAuthority() {}

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void WaitForPid(long pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;
  // A pidfd turns readable when its process ends, even if that is not our child.
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 30000);
  ::close(fd);
}

}  // namespace vantrel::update::testing
