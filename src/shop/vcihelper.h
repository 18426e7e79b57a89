// The shop's real scan tools, through the helper program (vantrel-vci):
// the desktop program never loads a vendor's J2534 library itself. Every
// listing and every opened device is a child process of its own, talking
// over its standard streams; closing an opened device's stream ends its
// child.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "devices/devices.h"

namespace vantrel::shop {

// The helper program's file name on this platform.
std::string helperFileName();

// Puts `image` (the helper carried inside the program) in place as
// helperFileName() in `exeDir` and returns its path; a file already there
// with the same SHA-256 digest is left as it is. When `exeDir` cannot be
// written, the helper goes into `dataDir` (rewritten every time). Written
// under a ".tmp" name and renamed into place.
base::Result<std::string> ensureHelper(std::string_view image, const std::filesystem::path& exeDir,
                                       const std::filesystem::path& dataDir);

struct helperTimes {
  std::chrono::milliseconds ListLimit{15000};  // a listing's child is killed after it
  std::chrono::milliseconds EarlyExit{300};    // an open's child that ends within it failed
  std::chrono::milliseconds CloseWait{5000};   // a closed device's child is killed after it
  // How long a child's output is still read once it ended: a process it
  // started (a vendor's) may hold its pipes open for good.
  std::chrono::milliseconds AfterExit{2000};
};

// The helper's devices as scan tools. Listing and opening may run from
// several tasks at once; each uses a child of its own.
class helperProvider final : public devices::Provider {
 public:
  explicit helperProvider(std::string path, helperTimes times = {}) : path(std::move(path)), times(times) {}

  base::Result<std::vector<devices::LocalDevice>> ListOBD() override;
  base::Result<base::StreamPtr> OpenJ2534(const std::string& local) override;
  base::Result<base::StreamPtr> OpenOBD(const std::string& local) override;

  const std::string path;
  const helperTimes times;

 private:
  base::Result<base::StreamPtr> open(std::string_view mode, const std::string& local);
};

// The helper's device list (its "-list" output) as local devices.
base::Result<std::vector<devices::LocalDevice>> helperDevices(std::string_view json);

}  // namespace vantrel::shop
