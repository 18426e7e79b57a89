// The practice J2534 device: a J2534 04.04 pass-thru device made of
// software on top of one practice car. It speaks CAN and ISO15765 only, one
// channel at a time: pass and block filters on CAN, flow-control filters
// with ISO 15765-2 segmentation and reassembly on ISO15765, loopback,
// periodic messages, GET_CONFIG/SET_CONFIG, READ_VBATT and the
// buffer-clearing ioctls. Refusals carry Spanish texts without accents,
// since they reach the factory software's error display.
//
// Every message it hands out (received, or the loopback copy of one sent)
// is filled in as J2534 says: RxStatus TX_MSG_TYPE on loopback copies (and
// ISO15765_ADDR_TYPE on those of ISO15765 messages sent with it), and
// CAN_29BIT_ID on a 29-bit channel, ExtraDataIndex equal to the data size
// (neither protocol has extra data), Timestamp in microseconds since the
// channel was connected. It hands out no indications: no first-frame
// (START_OF_MESSAGE) and no TX_DONE messages, no padding errors (the car
// pads every frame), and it receives nothing with extended addressing.
//
// Every operation holds the device's lock for its whole duration; the car
// is only touched under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "j2534rpc/rpc.h"
#include "vci/isotp.h"
#include "vci/simcar.h"

namespace vantrel::vci {

class SimJ2534 final : public j2534rpc::Driver {
 public:
  // Uses `car`, or a new practice car when it is null.
  explicit SimJ2534(SimCarPtr car = nullptr);

  // Every operation takes the device's own lock, so the server may call it
  // from several tasks at once: a long write does not hold back its polling.
  bool SideBySide() const override { return true; }

  // Ready when a write left messages to read (the car's answers, loopback
  // copies) or a periodic message was added: the server reads then instead
  // of polling every few milliseconds. NextDue is the time until the next
  // periodic message goes out, which a Read does.
  base::Waitable* Arrivals() override { return &arrivals; }
  std::optional<base::Duration> NextDue() override;

  base::Status Close(std::uint32_t device) override;
  base::Result<std::uint32_t> Connect(std::uint32_t device, std::uint32_t protocol, std::uint32_t flags,
                                      std::uint32_t baud) override;
  base::Status Disconnect(std::uint32_t channel) override;
  base::Result<j2534rpc::IoctlOut> Ioctl(std::uint32_t id, std::uint32_t ioctl,
                                         const j2534rpc::IoctlIn& in) override;
  base::Result<std::uint32_t> Open() override;
  base::Result<std::vector<j2534rpc::Msg>> Read(std::uint32_t channel, int max) override;
  base::Result<j2534rpc::Versions> ReadVersion(std::uint32_t device) override;
  base::Status SetProgrammingVoltage(std::uint32_t device, std::uint32_t pin, std::uint32_t voltage) override;
  base::Result<std::uint32_t> StartFilter(std::uint32_t channel, std::uint32_t type,
                                          const std::optional<j2534rpc::Msg>& mask,
                                          const std::optional<j2534rpc::Msg>& pattern,
                                          const std::optional<j2534rpc::Msg>& flow) override;
  base::Result<std::uint32_t> StartPeriodic(std::uint32_t channel, const j2534rpc::Msg& msg,
                                            std::uint32_t interval_ms) override;
  base::Status StopFilter(std::uint32_t channel, std::uint32_t filter) override;
  base::Status StopPeriodic(std::uint32_t channel, std::uint32_t id) override;
  base::Status Write(std::uint32_t channel, const std::vector<j2534rpc::Msg>& msgs, std::uint32_t timeout_ms,
                     std::uint32_t* sent) override;

 private:
  using Bytes = std::vector<std::uint8_t>;
  using WallClock = std::chrono::steady_clock;

  struct simFilter {
    std::uint32_t kind = 0;
    Bytes mask, pattern, flowC;
  };
  struct simChannel {
    std::uint32_t id = 0;
    std::uint32_t proto = 0;
    std::uint32_t baud = 0;
    bool ext = false;
    bool loopback = false;
    std::map<std::uint32_t, std::uint32_t> config;
    std::map<std::uint32_t, simFilter> filters;
    std::vector<j2534rpc::Msg> rx;
    isotp::Reassembly partial;  // ISO15765 messages being reassembled, by CAN identifier
    WallClock::time_point start;
  };
  struct simPeriodic {
    j2534rpc::Msg msg;
    WallClock::duration every;
    WallClock::time_point next;
  };

  std::uint32_t id();
  std::uint32_t stamp() const;
  simChannel* channel(std::uint32_t id);
  base::Status frame(std::uint32_t id, base::ByteSpan data);
  base::Status send(const j2534rpc::Msg& m);
  // Queues a message for reading with the fields the device sets on
  // everything it hands out: RxStatus (rxStatus and the identifier width),
  // ExtraDataIndex and Timestamp.
  void handOut(j2534rpc::Msg m, std::uint32_t rxStatus);
  void receive(const Frame& f);
  base::Status drain();

  std::mutex mu;
  SimCarPtr car;
  bool open = false;
  std::optional<simChannel> ch;
  std::uint32_t nextID = 0;
  std::map<std::uint32_t, simPeriodic> periodic;
  base::Wake arrivals;
};

inline std::unique_ptr<SimJ2534> NewSimJ2534(SimCarPtr car = nullptr) {
  return std::make_unique<SimJ2534>(std::move(car));
}

}  // namespace vantrel::vci
