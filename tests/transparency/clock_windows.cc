#include <windows.h>

#include "clock.h"

namespace vantrel::transparency {

std::vector<double> ClockNow() {
  LARGE_INTEGER f{}, c{};
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  double qpc = static_cast<double>(c.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
  return {qpc, static_cast<double>(GetTickCount64())};
}

std::vector<const char*> ClockNames() { return {"QueryPerformanceCounter", "GetTickCount64"}; }

}  // namespace vantrel::transparency
