// Local devices and the interfaces of their sources: the scan tools a
// Provider lists, the USB devices of a USBDriver, and this computer's
// screen. Device ids: "o-" and 12 hex digits for scan tools, "u-" and the
// USB/IP bus id for USB devices, "p-pantalla" for the screen. The shop side
// uses them; src/usb, the helper bridge and the practice car implement them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

// The screen sharing side's picture source and input sink (package screen).
namespace vantrel::screen {
class Source;
class Sink;
}  // namespace vantrel::screen

namespace vantrel::devices {

struct LocalDevice {
  std::string ID;
  std::string Name;
  std::string Mode;  // "obd", "usb" or "screen"
  std::string Detail;
  // The source's own handle, passed back to it to open the device; never
  // shown or sent.
  std::string Local;
};

struct USBStatus {
  bool ShareReady = false;    // this computer can offer USB devices
  bool ConnectReady = false;  // this computer can attach remote USB devices
  std::string Hint;
};

// A source of scan tools. Listing may be called from several tasks at once.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual base::Result<std::vector<LocalDevice>> ListOBD() = 0;
  // A stream that speaks the J2534 remote-call protocol as seen from a
  // client, with the device's driver behind it. Closing it releases the
  // device.
  virtual base::Result<base::StreamPtr> OpenJ2534(const std::string& local) = 0;
  // A stream that speaks the bus frame protocol as seen from a client, with
  // the device's raw CAN bus behind it.
  virtual base::Result<base::StreamPtr> OpenOBD(const std::string& local) = 0;
};

// USB sharing through the USB/IP tools.
class USBDriver {
 public:
  virtual ~USBDriver() = default;
  virtual base::Status Attach(int port, const std::string& busid) = 0;
  virtual base::Status Detach(const std::string& busid) = 0;
  // side: "share" or "connect".
  virtual base::Status Install(const std::string& side) = 0;
  virtual base::Result<std::vector<LocalDevice>> ListUSB() = 0;
  // Makes a device shareable.
  virtual base::Status Prepare(const std::string& busid) = 0;
  virtual std::string ServerAddr() = 0;
  virtual USBStatus Status() = 0;
};

// This computer's screen, opened for one sharing: the picture source, the
// input sink, and the operation that gives the screen back.
struct ScreenShare {
  std::shared_ptr<screen::Source> Source;
  std::shared_ptr<screen::Sink> Sink;
  std::function<void()> Release;
};

// The id of a scan tool: "o-" and the first 12 hex digits of the SHA-256 of
// "obd:" + its handle, so it depends only on the handle and survives restarts.
std::string obdID(std::string_view local);
// The USB/IP bus id inside a "u-" device id ("u-1-4.2" gives "1-4.2"); empty
// when the id is not of that form.
std::string busidFromID(std::string_view id);
// This computer's screen as a shareable device.
LocalDevice screenDevice();

}  // namespace vantrel::devices
