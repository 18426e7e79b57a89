// The engine's USB driver: USB sharing through the USB/IP tools of this
// computer (usbipd-win and usbip-win2 on Windows, the usbip tools on Linux).
// The shop side lists and binds devices for its USB/IP server; the
// technician side attaches a shared device through the local USB/IP
// listener and detaches it at the end; on Windows the tools are downloaded
// (size and SHA-256 pinned) and installed with administrator rights.
//
// Every tool runs without a window, with a time limit; ports (the local
// port each attached device got) are guarded by one lock that is never held
// across a tool run, so calls from several tasks may overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/devices.h"
#include "base/error.h"
#include "platform/usbtools.h"

namespace vantrel::usb {

// The one release file accepted for one side: its name, where it is
// downloaded from, its SHA-256 (64 lower-case hex digits) and exact size.
struct Package {
  std::string fileName;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

// The digest of a package whose release file has not been pinned yet. The
// release files' digests and sizes must be filled in from the published
// releases; until then Install refuses to download anything.
inline constexpr std::string_view kUnpinnedDigest = "unpinned";
// usbipd-win 5.3.0 (64-bit Windows Installer package), for sharing.
Package sharePackage();
// usbip-win2 0.9.8.1 (64-bit setup program), for connecting.
Package connectPackage();
// The package still holds placeholders in place of its pinned file.
bool unpinned(const Package& p);

// Runs a program with administrator rights and gives its exit code
// (platform::runElevated unless a test stands in for the elevated start).
using ElevateFn =
    std::function<base::Result<int>(const std::string& file, const std::vector<std::string>& args,
                                    bool visible, std::chrono::milliseconds limit)>;

struct Limits {
  std::chrono::milliseconds state{15000};      // usbipd.exe state, usbip list -l, usbip port
  std::chrono::milliseconds attach{30000};     // usbip attach
  std::chrono::milliseconds detach{20000};     // usbip detach
  std::chrono::milliseconds elevated{120000};  // bind, the elevated attach (Linux: also detach)
  std::chrono::milliseconds install{900000};   // the installer
  std::chrono::milliseconds download{300000};  // the whole download
};

struct Options {
  std::string dir;  // the engine's data folder; downloads go below it
  platform::USBTools tools;
  std::string serverAddr = "127.0.0.1:3240";  // the local USB/IP server
  Package share = sharePackage();
  Package connect = connectPackage();
  ElevateFn elevate;  // empty: platform::runElevated
  Limits limits;
};

// One device of the server's list.
struct ServerDevice {
  std::optional<std::string> busid;  // none: not connected
  std::string description;
  bool bound = false;  // shared (usbipd-win: has a "PersistedGuid")
};

class usbDriver final : public devices::USBDriver {
 public:
  explicit usbDriver(Options o);

  base::Status Attach(int port, const std::string& busid) override;
  base::Status Detach(const std::string& busid) override;
  base::Status Install(const std::string& side) override;
  base::Result<std::vector<devices::LocalDevice>> ListUSB() override;
  base::Status Prepare(const std::string& busid) override;
  std::string ServerAddr() override { return opt_.serverAddr; }
  devices::USBStatus Status() override;

  // Downloads the package (or reuses an intact earlier download) and gives
  // the local file: only a file of exactly the pinned size and digest is
  // kept.
  base::Result<std::string> download(const Package& p);

 private:
  base::Result<std::vector<ServerDevice>> state();
  base::Status ensureDaemon();
  base::Result<std::string> linuxPort(const std::string& busid);
  base::Result<int> elevate(const std::string& file, const std::vector<std::string>& args, bool visible,
                            std::chrono::milliseconds limit);

  const Options opt_;
  std::mutex mu_;
  std::map<std::string, std::string> ports_;  // bus id -> local port ("" not known)
};

// Bus ids as the USB/IP tools write them: 2-4, 1-3.2.
bool validBusID(std::string_view busid);
// The description names a kind of device that is never offered (hubs,
// keyboards, mice, cameras, audio...): whole words, any letter case.
bool classFiltered(std::string_view description);
// `usbipd.exe state` output. Nulls count as missing texts; other types, or
// text that is not JSON, are an error.
base::Result<std::vector<ServerDevice>> parseServerState(std::string_view json);
// `usbip list -l` output; `bound` tells whether a bus id is bound.
std::vector<ServerDevice> parseLinuxList(std::string_view out,
                                         const std::function<bool(const std::string&)>& bound);
// The devices offered for sharing, in the server's order.
std::vector<devices::LocalDevice> shareable(const std::vector<ServerDevice>& devices);
// The local port in usbip-win2's attach output; empty when it names none.
std::string attachedPort(std::string_view out);
// The local port of the device imported from 127.0.0.1 with `busid` in
// `usbip port` output (Linux); empty when there is none.
std::string linuxImportedPort(std::string_view out, std::string_view busid);
// The PowerShell script that installs one package as the elevated step:
// copy to Program Files\Vantrel-setup, digest checked again (exit 97),
// installer run, copy removed, the installer's exit code.
std::string installerScript(const std::string& side, const Package& p, const std::string& downloaded);

// The driver of this computer with the engine's data folder, and the test
// settings of the environment (VANTREL_TEST_USB_*), each logged through
// `logf` when set.
std::shared_ptr<devices::USBDriver> NewDriver(const std::string& dataDir,
                                          const std::function<void(std::string_view)>& logf);

}  // namespace vantrel::usb
