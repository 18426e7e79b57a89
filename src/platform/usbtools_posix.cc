#include <filesystem>

#include "platform/usbtools.h"

namespace vantrel::platform {

USBTools FindUSBTools(const std::string& root) {
  // Debian's usbip package puts both programs into /usr/sbin; devices bound
  // to the usbip-host driver appear in its sysfs folder.
  std::filesystem::path dir = root.empty() ? std::filesystem::path("/usr/sbin") : std::filesystem::path(root);
  USBTools t;
  t.windows = false;
  t.server = (dir / "usbip").string();
  t.daemon = (dir / "usbipd").string();
  t.client = t.server;
  t.boundDir = root.empty() ? std::string("/sys/bus/usb/drivers/usbip-host") : (dir / "bound").string();
  return t;
}

std::string ProgramFilesDir() { return {}; }

bool FileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

}  // namespace vantrel::platform
