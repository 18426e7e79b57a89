// What the driver host needs from the OS: the installed-device source,
// library loading and symbol lookup. One implementation per OS
// (driver_posix.cc, driver_windows.cc).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "vci/driver.h"

namespace vantrel::vci::os {

base::Result<std::vector<regDevice>> installedDevices();

// Makes the library's folder the current folder (failures ignored) and
// loads the library, its dependencies looked for beside it first. The
// errors are the driver host's own texts ("its driver didn't load (...)").
base::Result<void*> loadLibrary(const std::string& path);

// The exported function `name` of a loaded library, or nullptr.
void* symbol(void* library, const char* name);

}  // namespace vantrel::vci::os
