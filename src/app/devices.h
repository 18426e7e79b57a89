// Local devices and their sources: the scan tools a Provider lists, the USB
// devices of a USBDriver, and this computer's screen. Device ids: "o-" and
// 12 hex digits for scan tools, "u-" and the USB/IP bus id for USB devices,
// "p-pantalla" for the screen.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace vantrel::app {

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

}  // namespace vantrel::app
