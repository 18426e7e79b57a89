// Facts about this computer.
#pragma once

#include <string>

namespace vantrel::platform {

// The computer's host name; empty when it cannot be read.
std::string HostName();

}  // namespace vantrel::platform
