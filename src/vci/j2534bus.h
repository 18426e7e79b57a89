// The raw CAN bus over a vendor's J2534 device: what the helper serves in
// the bus frame protocol for the quick scan. Every vendor call runs on the
// driver thread (driver.h).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "vci/bus.h"
#include "vci/driver.h"

namespace vantrel::vci {

// A vendor device opened with PassThruOpen, as a Bus. It joins the car with
// one CAN channel at a time and passes only diagnostic identifiers: 0x600
// to 0x7FF on 11-bit channels, 0x18DA0000 to 0x18DAFFFF on 29-bit ones.
// One task at a time.
class j2534Bus final : public Bus {
 public:
  j2534Bus(const driver* d, std::uint32_t device)
      : d(d), device(device), msg(std::make_unique<::PASSTHRU_MSG>()) {}
  ~j2534Bus() override;

  void Close() override;
  base::Status Connect(bool ext, int baud) override;
  base::Status Disconnect() override;
  base::Status Flush() override;
  Time Now() override;
  base::Result<std::optional<Frame>> Recv(Duration timeout) override;
  base::Status Send(const Frame& frame) override;
  base::Result<double> Volts() override;

 private:
  void disconnectOnThread();

  const driver* d;
  std::uint32_t device;
  std::uint32_t channel = 0;
  bool connected = false;
  bool ext = false;
  bool closed = false;
  std::unique_ptr<::PASSTHRU_MSG> msg;  // reused for every send and receive
};

// The installed device `id` opened as a bus, and its name.
struct openedBus {
  std::shared_ptr<j2534Bus> bus;
  std::string name;
};
base::Result<openedBus> OpenDevice(const std::string& id);
// The same over a driver already loaded (for tests).
base::Result<std::shared_ptr<j2534Bus>> openBus(const driver* d);

}  // namespace vantrel::vci
