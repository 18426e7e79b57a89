// The VCI helper program: started by the desktop program with one mode,
// it talks to it over its standard input and output.
//
//   -list           the installed J2534 VCIs as a JSON array
//   -serve ID       that VCI's CAN bus, in the bus frame protocol
//   -j2534 ID       that VCI's J2534 API (or the practice device for
//                   "practice"), in J2534 RPC
//
// Exit codes: 0 normal end, 1 serving failed, 2 wrong use or an unknown or
// unloadable device.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/stream.h"

namespace vantrel::vcihelper {

// Runs the helper with `args` (without the program name), serving on `io`
// (standard input and output in the program). Lines meant for standard
// error go to `errLine`, without their line feed.
int Run(const std::vector<std::string>& args, base::Stream& io,
        const std::function<void(std::string_view)>& errLine);

}  // namespace vantrel::vcihelper
