// The raw CAN bus every part of the system talks to: the practice car, the
// helper's bus on a real J2534 device and the engine's bus over the bus
// frame protocol all implement Bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"

namespace vantrel::vci {

// The bus clock. Users measure their deadlines against Bus::Now, never the
// wall clock: the practice car runs a virtual clock of its own.
using Duration = std::chrono::nanoseconds;
using Time = std::chrono::sys_time<Duration>;

// One CAN frame, passed by value.
struct Frame {
  std::uint32_t ID = 0;  // 11-bit or 29-bit identifier
  bool Ext = false;      // true when ID is a 29-bit identifier
  std::vector<std::uint8_t> Data;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// A bus reports this, usually wrapped, when its interface device stopped
// answering; callers recognise it with base::Is through any wrapping.
extern const base::Error ErrVCIGone;

class Bus {
 public:
  virtual ~Bus();
  // Releases the bus and its device.
  virtual void Close() = 0;
  // Joins the bus at `baud` bit/s, with 29-bit identifiers when `ext`.
  virtual base::Status Connect(bool ext, int baud) = 0;
  // Leaves the bus.
  virtual base::Status Disconnect() = 0;
  // Discards frames received and not yet read.
  virtual base::Status Flush() = 0;
  // The bus's clock.
  virtual Time Now() = 0;
  // Waits at most `timeout` for one received frame: the frame, nullopt when
  // the time ran out, or an error.
  virtual base::Result<std::optional<Frame>> Recv(Duration timeout) = 0;
  // Transmits one frame.
  virtual base::Status Send(const Frame& frame) = 0;
  // Battery voltage in volts.
  virtual base::Result<double> Volts() = 0;
};

using BusPtr = std::shared_ptr<Bus>;

}  // namespace vantrel::vci
