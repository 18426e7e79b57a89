// The J2534 RPC server: one byte stream of calls turned into calls on one
// Driver. Besides answering calls it pushes what every open channel receives
// (received-messages frames), pushes the battery voltage while a device is
// open (battery frames), emulates periodic messages for drivers that refuse
// them, and when the stream ends disconnects every channel and closes every
// device the client left open, so a vanished client never leaves the scan
// tool busy.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "j2534rpc/rpc.h"

namespace vantrel::j2534rpc {

// The clock the server's own tasks measure time with and wait on: polling
// rounds, battery readings, emulated periodic messages and the pace of its
// log lines. Serve uses the steady clock; a test hands in a clock it moves
// by hand, so it can let time pass and then look at what was sent.
class ServerClock {
 public:
  virtual ~ServerClock();
  virtual base::TimePoint Now() = 0;
  // Waits until one of ws is ready (its index; a Wake's token is taken) or
  // until `deadline` has come on this clock (-1). Without a deadline it
  // waits for ws alone.
  virtual int WaitUntil(std::span<base::Waitable* const> ws, std::optional<base::TimePoint> deadline) = 0;
};

// The steady clock, shared; what Serve uses unless told otherwise.
ServerClock& SteadyClock();

struct ServerOptions {
  // Pause between two polling rounds that found no message, for a driver
  // that cannot tell of arrivals (Driver::Arrivals); <= 0: 3 ms. Every
  // PassThruWriteMsgs call is followed by a round at once, since its answer
  // may already be waiting.
  base::Duration PollEvery{};
  // Least time between two battery readings; 0: 2 s; negative: no battery
  // frames.
  base::Duration VBattEvery{};
  // Cap on the timeout a write request hands to the driver; <= 0: 60 s.
  base::Duration WriteCap{};
  // Where the server's log lines go (clean-up failures, failed periodic
  // sends); empty: discarded.
  std::function<void(std::string_view line)> Logf;
  // The clock of the server's tasks; null: SteadyClock(). It must outlive
  // Serve.
  ServerClock* Clock = nullptr;
};

// Serves `rw` against `d` until the stream ends or a frame cannot be
// written. A driver that takes calls side by side (Driver::SideBySide) is
// polled and sends its emulated periodic messages while a long Write is in
// progress; any other driver is entered by one task at a time. A driver
// that tells of arrivals is read when it does (and when its timed work or a
// battery reading falls due), any other every PollEvery. All emulated
// periodic messages share one timer task. Returns success when the read
// side ended cleanly (end of stream), otherwise the read or write error.
// It releases neither the stream nor the driver: the caller does after it
// returns. Every task it started has ended when it returns.
base::Status Serve(base::Stream& rw, Driver& d, ServerOptions o = {});

}  // namespace vantrel::j2534rpc
