// The shop's own device sources beside the helper's scan tools: the
// built-in practice car, several providers acting as one, and a bus frame
// protocol client seen as a raw CAN bus (for the quick scan).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "base/tasks.h"
#include "devices/devices.h"
#include "passthru/passthru.h"
#include "vci/bus.h"

namespace vantrel::shop {

// The built-in practice car as a scan tool. Every open serves a new car of
// its own on a background task until the returned stream is closed.
class PracticeProvider final : public devices::Provider {
 public:
  // volts > 0: the car's battery for J2534 use; 0 keeps the car's default.
  explicit PracticeProvider(double volts = 0) : Volts(volts) {}
  ~PracticeProvider() override;

  const double Volts;

  base::Result<std::vector<devices::LocalDevice>> ListOBD() override;
  base::Result<base::StreamPtr> OpenJ2534(const std::string& local) override;
  base::Result<base::StreamPtr> OpenOBD(const std::string& local) override;

 private:
  base::TaskSet tasks_;
};

// Several providers acting as one: listing concatenates their lists, and an
// open goes to the practice member for the handle "practice", else to the
// other members in order until one succeeds.
class MultiProvider final : public devices::Provider {
 public:
  explicit MultiProvider(std::vector<std::shared_ptr<devices::Provider>> members)
      : members_(std::move(members)) {}

  base::Result<std::vector<devices::LocalDevice>> ListOBD() override;
  base::Result<base::StreamPtr> OpenJ2534(const std::string& local) override;
  base::Result<base::StreamPtr> OpenOBD(const std::string& local) override;

 private:
  template <typename F>
  base::Result<base::StreamPtr> open(const std::string& local, F&& how);
  std::vector<std::shared_ptr<devices::Provider>> members_;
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

}  // namespace vantrel::shop
