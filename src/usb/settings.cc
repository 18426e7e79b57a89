// The driver the program uses, and the test settings that change it. Every
// VANTREL_TEST_USB_* variable is read here and nowhere else:
//   VANTREL_TEST_USB_TOOLS     the folder the tools are found under (Windows:
//                              in place of Program Files; elsewhere in place
//                              of the system folder)
//   VANTREL_TEST_USB_SERVER    the shop's USB/IP server address (the
//                              technician's listener has the same port, so
//                              one computer running both sides needs another)
//   VANTREL_TEST_USB_ELEVATE   a program run in place of the elevated start
//                              only, given the program and its arguments
#include <cstdlib>

#include <fmt/format.h>

#include "platform/elevate.h"
#include "platform/tool.h"
#include "usb/driver.h"

namespace vantrel::usb {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

std::shared_ptr<devices::USBDriver> NewDriver(const std::string& dataDir,
                                          const std::function<void(std::string_view)>& logf) {
  auto note = [&](std::string_view what, std::string_view value) {
    if (logf) logf(fmt::format("vantrel: test setting: USB {}: {}", what, value));
  };
  Options o;
  o.dir = dataDir;
  std::string tools = env("VANTREL_TEST_USB_TOOLS");
  if (!tools.empty()) note("tools under", tools);
  o.tools = platform::FindUSBTools(tools);
  if (auto v = env("VANTREL_TEST_USB_SERVER"); !v.empty()) {
    note("server", v);
    o.serverAddr = v;
  }
  // The pinned release files are never taken from the environment: a
  // download run with administrator rights is the one the program names.
  if (auto hook = env("VANTREL_TEST_USB_ELEVATE"); !hook.empty()) {
    note("elevated start by", hook);
    o.elevate = [hook](const std::string& file, const std::vector<std::string>& args, bool,
                       std::chrono::milliseconds limit) -> base::Result<int> {
      std::vector<std::string> all{file};
      all.insert(all.end(), args.begin(), args.end());
      auto run = platform::runTool(hook, all, limit);
      if (!run) {
        if (base::Is(run.error(), platform::ErrToolTimeout))
          return base::Fail(base::Error(platform::kElevationTooLong));
        return base::Fail(run.error());
      }
      return run->code;
    };
  }
  return std::make_shared<usbDriver>(std::move(o));
}

}  // namespace vantrel::usb
