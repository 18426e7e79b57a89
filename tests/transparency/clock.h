// The clocks a J2534 application may time its calls with: on Windows the
// performance counter and GetTickCount64, on Linux CLOCK_MONOTONIC. A call
// that must wait out its Timeout is early when any of them says so.
#pragma once

#include <cstdint>
#include <vector>

namespace vantrel::transparency {

// One reading of every clock, in milliseconds (fractions where the clock
// has them).
std::vector<double> ClockNow();

// The clocks' names, in ClockNow's order.
std::vector<const char*> ClockNames();

}  // namespace vantrel::transparency
