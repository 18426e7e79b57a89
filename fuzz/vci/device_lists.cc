// Feeds arbitrary text as a JSON device list, to the helper's merge (twice:
// as the system's list and the user's) and to the desktop program's reading
// of the helper's list: a list is taken or refused, never a crash, and every
// device taken has an id, a name and a library.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shop/vcihelper.h"
#include "vci/driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace vantrel;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto merged = vci::mergeDeviceLists({{"system", "/etc/vantrel", text}, {"user", "/home/u", text}});
  if (merged) {
    for (const auto& d : *merged) {
      if (d.Dev.ID.empty() || d.Dev.Name.empty() || d.library.empty()) std::abort();
    }
  }
  auto listed = shop::helperDevices(text);
  if (listed) {
    for (const auto& d : *listed) {
      if (d.Mode != "obd" || d.ID.size() != 14) std::abort();
    }
  }
  return 0;
}
