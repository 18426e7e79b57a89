#include <windows.h>

#include "readloop.h"

namespace vantrel::readloop {

std::uint32_t TickMs() { return GetTickCount(); }

std::uint64_t FineUs() {
  static const LONGLONG freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  std::uint64_t q = static_cast<std::uint64_t>(c.QuadPart / freq);
  std::uint64_t r = static_cast<std::uint64_t>(c.QuadPart % freq);
  return q * 1000000u + r * 1000000u / static_cast<std::uint64_t>(freq);
}

const char* ClockNames() { return "GetTickCount, performance counter"; }

}  // namespace vantrel::readloop
