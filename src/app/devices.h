// Local devices and their sources: the scan tools a Provider lists, the USB
// devices of a USBDriver, and this computer's screen. Device ids: "o-" and
// 12 hex digits for scan tools, "u-" and the USB/IP bus id for USB devices,
// "p-pantalla" for the screen.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "base/tasks.h"
#include "passthru/passthru.h"
#include "vci/bus.h"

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

// The id of a scan tool: "o-" and the first 12 hex digits of the SHA-256 of
// "obd:" + its handle, so it depends only on the handle and survives restarts.
std::string obdID(std::string_view local);
// The USB/IP bus id inside a "u-" device id ("u-1-4.2" gives "1-4.2"); empty
// when the id is not of that form.
std::string busidFromID(std::string_view id);
// This computer's screen as a shareable device.
LocalDevice screenDevice();

// The built-in practice car as a scan tool. Every open serves a new car of
// its own on a background task until the returned stream is closed.
class PracticeProvider final : public Provider {
 public:
  // volts > 0: the car's battery for J2534 use; 0 keeps the car's default.
  explicit PracticeProvider(double volts = 0) : Volts(volts) {}
  ~PracticeProvider() override;

  const double Volts;

  base::Result<std::vector<LocalDevice>> ListOBD() override;
  base::Result<base::StreamPtr> OpenJ2534(const std::string& local) override;
  base::Result<base::StreamPtr> OpenOBD(const std::string& local) override;

 private:
  base::TaskSet tasks_;
};

// Several providers acting as one: listing concatenates their lists, and an
// open goes to the practice member for the handle "practice", else to the
// other members in order until one succeeds.
class MultiProvider final : public Provider {
 public:
  explicit MultiProvider(std::vector<std::shared_ptr<Provider>> members) : members_(std::move(members)) {}

  base::Result<std::vector<LocalDevice>> ListOBD() override;
  base::Result<base::StreamPtr> OpenJ2534(const std::string& local) override;
  base::Result<base::StreamPtr> OpenOBD(const std::string& local) override;

 private:
  template <typename F>
  base::Result<base::StreamPtr> open(const std::string& local, F&& how);
  std::vector<std::shared_ptr<Provider>> members_;
};

// A bus frame protocol client seen as a raw CAN bus (for the quick scan on
// the shop side). Its clock is the local clock. One task at a time, like
// the client it wraps.
class passthruBus final : public vci::Bus {
 public:
  explicit passthruBus(base::StreamPtr rw) : c(rw), rw(std::move(rw)) {}

  void Close() override;
  base::Status Connect(bool ext, int baud) override;
  base::Status Disconnect() override;
  base::Status Flush() override;
  vci::Time Now() override;
  base::Result<std::optional<vci::Frame>> Recv(vci::Duration timeout) override;
  base::Status Send(const vci::Frame& frame) override;
  base::Result<double> Volts() override;

 private:
  passthru::Client c;
  base::StreamPtr rw;
};

}  // namespace vantrel::app
