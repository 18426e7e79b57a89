// Running a program to completion with a time limit and its output kept
// (the tools the engine drives: the USB/IP tools, the registration steps).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantrel::platform {

struct ToolRun {
  int code = -1;    // exit code; -1 when ended by a signal
  std::string out;  // standard output
  std::string err;  // standard error
  // Standard output followed by standard error.
  std::string Combined() const { return out + err; }
};

// Each stream keeps at most this much; the rest is read and dropped, so a
// tool that prints without end cannot fill the memory.
inline constexpr size_t kToolOutputLimit = 16 << 20;

// The identity of runTool's time-out.
extern const base::Error ErrToolTimeout;

// Runs `exe` (a full path) with `args`, without a window and with an empty
// standard input, and waits for it. Fails when it cannot be started, or when
// it has not ended within `limit` (it is then ended: "<name>: no terminó en
// N s"). An exit code other than 0 is not a failure here: it is in `code`.
base::Result<ToolRun> runTool(const std::string& exe, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit);

}  // namespace vantrel::platform
