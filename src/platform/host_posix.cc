/*
 * Reads the host name; the last byte stays zero to end it.
 */
#include <unistd.h>

#include <climits>

#include "platform/host.h"

namespace vantrel::platform {

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace vantrel::platform
