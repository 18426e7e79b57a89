// Feeds arbitrary text to the quick-scan result reader (what a technician
// reads from a shop's "scan" stream): it must decode or fail, never crash,
// and what it decodes must write out and read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "diag/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace vantrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = diag::ParseScanResult(text);
  if (r) {
    auto again = diag::ParseScanResult(diag::ToJSON(*r));
    if (!again || diag::ToJSON(*again) != diag::ToJSON(*r)) std::abort();
  }
  return 0;
}
