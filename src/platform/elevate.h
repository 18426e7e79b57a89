// Running a program with administrator rights: on Windows through the
// consent prompt ("runas"); elsewhere directly when already root, else
// through pkexec.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantrel::platform {

// The text shown when the user declined the prompt.
inline constexpr const char* kElevationDeclined =
    "No diste permiso en Windows. Vuelve a intentarlo y elige Sí.";
// The text shown when the elevated program ran past its limit.
inline constexpr const char* kElevationTooLong =
    "La instalación tardó demasiado. Reinicia la computadora y vuelve a intentarlo.";

// Runs `file` (a full path, or a program name found on the search path)
// with `args` elevated, with a hidden window unless `visible`, and waits at
// most `limit` for it. Gives its exit code; a declined prompt, a time-out or
// a failure to start is an error. On Windows the arguments become one
// command line quoted as the C runtime splits it, so arguments without
// spaces or quotes pass exactly as written.
base::Result<int> runElevated(const std::string& file, const std::vector<std::string>& args, bool visible,
                              std::chrono::milliseconds limit);

}  // namespace vantrel::platform
