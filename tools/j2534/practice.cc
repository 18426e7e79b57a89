#include "practice.h"

#include <thread>

#include "base/pipe.h"
#include "passthru/passthru.h"
#include "vci/simcar.h"

namespace vantrel::j2534tool {

namespace {

// A bus frame client as a raw bus on the wall clock. A practice car answers
// an empty receive at once (its own clock jumps); waiting out the rest of
// the timeout here keeps the scan from spinning on the stream while taking
// just as long as it would on a real bus.
class clientBus final : public vci::Bus {
 public:
  explicit clientBus(base::StreamPtr rw) : rw_(rw), c_(passthru::NewClient(rw)) {}

  void Close() override { (void)rw_->Close(); }
  base::Status Connect(bool ext, int baud) override { return c_.Connect(ext, baud); }
  base::Status Disconnect() override { return c_.Disconnect(); }
  base::Status Flush() override { return c_.Flush(); }
  vci::Time Now() override { return std::chrono::system_clock::now(); }
  base::Result<std::optional<vci::Frame>> Recv(vci::Duration timeout) override {
    auto until = std::chrono::steady_clock::now() + timeout;
    auto r = c_.Recv(timeout);
    if (r && !*r) std::this_thread::sleep_until(until);
    return r;
  }
  base::Status Send(const vci::Frame& f) override { return c_.Send(f); }
  base::Result<double> Volts() override { return c_.Volts(); }

 private:
  base::StreamPtr rw_;
  passthru::Client c_;
};

}  // namespace

base::Result<diag::ScanResult> ScanPractice() {
  auto [near, far] = base::Pipe();
  std::jthread server([far = far] {
    auto car = vci::PracticeCar();
    (void)passthru::Serve(*far, *car);
    (void)far->Close();
  });
  clientBus bus(near);
  auto r = diag::Scan(bus);
  bus.Close();
  return r;
}

}  // namespace vantrel::j2534tool
