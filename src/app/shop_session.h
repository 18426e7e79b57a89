// A shop session: the shop computer's half of one accepted link, one
// technician and one shared device. It dials the relay as the responding
// side with the technician's key pinned, serves every stream the
// technician opens (J2534 calls, bus frames, the quick scan, USB/IP, the
// screen, notices, the goodbye), keeps the round-trip time and a little
// live information for the shop's UI, and tells the portal when it ended.
//
// Life: made by an accepted request; run (a background task of the
// engine) builds the link and waits; stop (from any task) sends the
// goodbye and raises `done`; run then closes the link, stops and joins the
// tasks of its streams, and finishes: the engine forgets the session (unless
// a newer one took its device), the portal is told, and the station is
// announced again. `stopped` makes stop and finish raise `done` once.
//
// Locks: `mu` guards the fields below it. It is never held while taking the
// engine lock, and no network or device call is made under either; the
// engine lock may be held while taking `mu` (the state view).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/devices.h"
#include "base/context.h"
#include "base/stream.h"
#include "base/tasks.h"
#include "diag/scan.h"
#include "link/link.h"
#include "mux/mux.h"

namespace vantrel::app {

class App;

class shopSession {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  shopSession(App* app, std::string reqID, LocalDevice device, std::string techName, std::string room,
              base::Bytes peer, WallTime since);
  ~shopSession();
  shopSession(const shopSession&) = delete;
  shopSession& operator=(const shopSession&) = delete;

  // The session's life; returns after finish.
  void run();
  // For a session whose run could not be started: finish at once.
  void abandon();
  // Ends the session from this side, telling the technician `reason`.
  // Later calls (and calls after the session finished) do nothing.
  void stop(const std::string& reason);
  // Raised once run (or abandon) has returned from finish.
  base::Signal& ended() { return ended_; }

  // Round-trip time of the last answered ping.
  base::Duration rttNow();
  struct live {
    bool driver = false;  // the technician's factory software uses the device
    std::string notice;   // the last notice, while younger than 120 s
  };
  live liveInfo(base::TimePoint now);

  const LocalDevice& device() const { return device_; }
  const std::string& techName() const { return techName_; }
  WallTime since() const { return since_; }

  // --- The services (shop_services.cc) ---

  // Serves one stream the technician opened, by its service name, and
  // closes it when done.
  void serve(const mux::StreamPtr& s);
  // One quick scan of the device, holding its lock.
  diag::ScanResult scan();
  // Stores the notice text read from s (at most 400 bytes, trimmed).
  void readNotice(base::Stream& s);

 private:
  // Streams a served stream uses (the device's, the USB/IP server's), so
  // that the stop of its task closes them too.
  struct job {
    std::mutex mu;
    bool stopped = false;
    std::vector<base::StreamPtr> open;
    // Keeps s for the stop; closes it at once when the stop came first.
    bool add(const base::StreamPtr& s);
    void stop();
  };

  void finish();
  void acceptLoop(link::Link* l);
  void serveOn(const mux::StreamPtr& s, job& j);
  void serveDriverStream(const mux::StreamPtr& s, job& j);
  void servePassthru(const mux::StreamPtr& s, job& j);
  void serveUSBIP(const mux::StreamPtr& s, job& j);
  void serveScreen(const mux::StreamPtr& s);
  diag::ScanResult scanOn(job& j);

  App* const app_;
  const std::string reqID_;
  const LocalDevice device_;
  const std::string techName_;
  const std::string room_;
  const base::Bytes peer_;
  const WallTime since_;
  // Raised once when the session is stopping.
  base::Signal done_;
  base::Signal ended_;
  // The tasks of the streams being served (and the accept task).
  base::TaskSet tasks_;

  std::mutex mu;
  base::Duration rtt_{};
  std::shared_ptr<link::Link> ms_;
  std::function<void()> cancel_;
  bool stopped_ = false;
  std::string vin_;
  int driverOn_ = 0;
  std::string notice_;
  base::TimePoint noticeAt_{};
};

// Answers every J2534 call read from `s` with status `code` and `text`
// (its first 79 bytes) until reading or writing fails.
void refuseDriver(base::Stream& s, std::uint32_t code, std::string_view text);

}  // namespace vantrel::app
