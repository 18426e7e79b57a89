#include <time.h>

#include "clock.h"

namespace vantrel::transparency {

std::vector<double> ClockNow() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return {static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6};
}

std::vector<const char*> ClockNames() { return {"CLOCK_MONOTONIC"}; }

}  // namespace vantrel::transparency
