#include <time.h>

#include "readloop.h"

namespace vantrel::readloop {

namespace {
std::uint64_t monotonicUs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000u + static_cast<std::uint64_t>(t.tv_nsec) / 1000u;
}
}  // namespace

std::uint32_t TickMs() { return static_cast<std::uint32_t>(monotonicUs() / 1000u); }
std::uint64_t FineUs() { return monotonicUs(); }
const char* ClockNames() { return "CLOCK_MONOTONIC in ms, CLOCK_MONOTONIC"; }

}  // namespace vantrel::readloop
