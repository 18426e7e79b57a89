#include "cmd/vantrel-vci/helper.h"

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/flags.h"
#include "j2534rpc/server.h"
#include "passthru/passthru.h"
#include "vci/driver.h"
#include "vci/j2534bus.h"
#include "vci/simj2534.h"

namespace vantrel::vcihelper {

namespace {

constexpr std::string_view kNotByHand =
    "vantrel-vci is started by the Vantrel app; it is not meant to be opened by hand.";

// The installed devices as one JSON array ("practice" never appears: the
// practice car is the desktop program's own).
base::Result<std::string> listDevices() {
  auto devs = vci::ListDevices();
  if (!devs) return base::Fail(devs.error());
  auto arr = nlohmann::ordered_json::array();
  for (const auto& d : *devs) arr.push_back({{"id", d.ID}, {"name", d.Name}, {"vendor", d.Vendor}});
  return arr.dump();
}

}  // namespace

int Run(const std::vector<std::string>& args, base::Stream& io,
        const std::function<void(std::string_view)>& errLine) {
  bool list = false;
  std::string serve, j2534;
  base::FlagSet fs("vantrel-vci");
  fs.String("j2534", &j2534, "load this VCI's driver and serve the J2534 API on stdin/stdout");
  fs.Bool("list", &list, "list the installed J2534 VCIs as JSON");
  fs.String("serve", &serve, "open this VCI and serve the pass-thru protocol on stdin/stdout");
  if (auto status = fs.ParseCommandLine(args, errLine)) return *status;
  auto failed = [&](const std::string& text, int code) {
    errLine(fmt::format("vantrel-vci: {}", text));
    return code;
  };

  // What the vendor's library answered out of bounds goes to standard
  // error: the desktop program keeps the first lines of it.
  vci::SetVendorReport([&](std::string_view line) { errLine(fmt::format("vantrel-vci: {}", line)); });
  struct unset {
    ~unset() { vci::SetVendorReport(nullptr); }
  } unsetReport;

  if (list) {
    auto list = listDevices();
    if (!list) return failed(list.error().Text(), 1);
    if (auto st = base::WriteAll(io, *list + "\n"); !st) return failed(st.error().Text(), 1);
    return 0;
  }
  if (!serve.empty()) {
    auto dev = vci::OpenDevice(serve);
    if (!dev) return failed(dev.error().Text(), 2);
    // The server closes the bus on every way out.
    if (auto st = passthru::Serve(io, *dev->bus); !st) return failed(st.error().Text(), 1);
    return 0;
  }
  if (!j2534.empty()) {
    std::unique_ptr<j2534rpc::Driver> device;
    if (j2534 == "practice") {
      device = std::make_unique<vci::SimJ2534>(vci::PracticeCar());
    } else {
      auto api = vci::OpenJ2534API(j2534);
      if (!api) return failed(api.error().Text(), 2);
      device = std::move(api->api);
    }
    if (auto st = j2534rpc::Serve(io, *device); !st) return failed(st.error().Text(), 1);
    return 0;
  }
  errLine(kNotByHand);
  return 2;
}

}  // namespace vantrel::vcihelper
