// What the driver host needs from the OS: the installed-device source,
// library loading and symbol lookup. One implementation per OS
// (driver_posix.cc, driver_windows.cc).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/error.h"
#include "vci/driver.h"

namespace vantrel::vci::os {

base::Result<std::vector<regDevice>> installedDevices();

// Makes the folder of the library at `path` the current folder (failures
// ignored; nothing when the path names no folder).
void enterFolder(const std::string& path);

// Loads the library; when the path names a folder, its dependencies are
// looked for beside it first. A failure is kDidntLoad with the system's
// text, or kWrongWidth.
std::expected<void*, loadFailure> loadLibrary(const std::string& path);

// The exported function `name` of a loaded library, or nullptr. On 32-bit
// Windows its __stdcall-decorated forms ("name@N", "_name@N", N =
// `argBytes`) count too.
void* symbol(void* library, const char* name, int argBytes);

}  // namespace vantrel::vci::os
