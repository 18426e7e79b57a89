// The clocks an application times its J2534 calls with, one implementation
// per OS (readloop_clock_windows.cc, readloop_clock_posix.cc).
#pragma once

#include <cstdint>

namespace vantrel::readloop {

// The coarse clock in milliseconds: GetTickCount on Windows (what
// applications time their read loops with), CLOCK_MONOTONIC elsewhere.
std::uint32_t TickMs();
// The fine clock in microseconds: the performance counter on Windows,
// CLOCK_MONOTONIC elsewhere.
std::uint64_t FineUs();
// The name of the two, for the report.
const char* ClockNames();

}  // namespace vantrel::readloop
