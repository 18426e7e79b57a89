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
// tasks of its streams, and finishes: the station forgets the session
// (unless a newer one took its device), the portal is told, and the
// station is announced again. `stopped` makes stop and finish raise `done`
// once.
//
// Locks: `mu` guards the fields below it. It is never held while calling
// the engine or the station, and no network or device call is made under
// it; the station's lock may be held while taking `mu` (the views).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/stream.h"
#include "base/tasks.h"
#include "devices/devices.h"
#include "diag/scan.h"
#include "host/engine.h"
#include "link/link.h"
#include "mux/mux.h"
#include "shop/devlock.h"

namespace vantrel::shop {

struct Options;
struct TestOptions;
class shopSession;

// What a session is given by its station.
struct sessionDeps {
  host::Engine& engine;
  const Options& opt;
  const TestOptions& testing;
  // The relay address to dial, asked for when the session starts.
  std::function<std::string()> relayAddr;
  // The shared device's lock.
  std::shared_ptr<deviceLock> lock;
  // Called once when the session has finished, with the VIN its quick
  // scan read (empty without one) and whether the technician's link was
  // lost (no answer for the link's give-up time) rather than ended.
  std::function<void(shopSession*, const std::string& vin, bool lost)> ended;
};

class shopSession {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  shopSession(sessionDeps deps, std::string reqID, devices::LocalDevice device, std::string techName,
              std::string room, base::Bytes peer, WallTime since);
  ~shopSession();
  shopSession(const shopSession&) = delete;
  shopSession& operator=(const shopSession&) = delete;

  // The session's life; returns after finish.
  void run() VANTREL_EXCLUDES(mu);
  // For a session whose run could not be started: finish at once.
  void abandon();
  // Ends the session from this side, telling the technician `reason`.
  // Later calls (and calls after the session finished) do nothing.
  void stop(const std::string& reason) VANTREL_EXCLUDES(mu);
  // Raised once run (or abandon) has returned from finish.
  base::Signal& ended() { return ended_; }

  // Round-trip time of the last answered ping.
  base::Duration rttNow() VANTREL_EXCLUDES(mu);
  // When the last ping was answered; nullopt before the first.
  std::optional<base::TimePoint> lastPing() VANTREL_EXCLUDES(mu);
  struct live {
    bool driver = false;  // the technician's factory software uses the device
    std::string notice;   // the last notice, while younger than 120 s
  };
  live liveInfo(base::TimePoint now) VANTREL_EXCLUDES(mu);

  const devices::LocalDevice& device() const { return device_; }
  const std::string& requestID() const { return reqID_; }
  const std::string& techName() const { return techName_; }
  WallTime since() const { return since_; }

  // --- The services (shop_services.cc) ---

  // Serves one stream the technician opened, by its service name, and
  // closes it when done.
  void serve(const mux::StreamPtr& s);
  // One quick scan of the device, holding its lock.
  diag::ScanResult scan();
  // Stores the notice text read from s (at most 400 bytes, trimmed).
  void readNotice(base::Stream& s) VANTREL_EXCLUDES(mu);

 private:
  // Streams a served stream uses (the device's, the USB/IP server's), so
  // that the stop of its task closes them too.
  struct job {
    base::Mutex mu;
    bool stopped VANTREL_GUARDED_BY(mu) = false;
    std::vector<base::StreamPtr> open VANTREL_GUARDED_BY(mu);
    // Keeps s for the stop; closes it at once when the stop came first.
    bool add(const base::StreamPtr& s) VANTREL_EXCLUDES(mu);
    void stop() VANTREL_EXCLUDES(mu);
  };

  void finish() VANTREL_EXCLUDES(mu);
  void acceptLoop(link::Link* l);
  void serveOn(const mux::StreamPtr& s, job& j);
  void serveDriverStream(const mux::StreamPtr& s, job& j);
  void servePassthru(const mux::StreamPtr& s, job& j);
  void serveUSBIP(const mux::StreamPtr& s, job& j);
  void serveScreen(const mux::StreamPtr& s);
  diag::ScanResult scanOn(job& j);

  const sessionDeps deps_;
  const std::string reqID_;
  const devices::LocalDevice device_;
  const std::string techName_;
  const std::string room_;
  const base::Bytes peer_;
  const WallTime since_;
  // Raised once when the session is stopping.
  base::Signal done_;
  base::Signal ended_;
  // The tasks of the streams being served (and the accept task).
  base::TaskSet tasks_;

  base::Mutex mu;
  base::Duration rtt_ VANTREL_GUARDED_BY(mu){};
  std::optional<base::TimePoint> lastPing_ VANTREL_GUARDED_BY(mu);
  std::shared_ptr<link::Link> ms_ VANTREL_GUARDED_BY(mu);
  std::function<void()> cancel_ VANTREL_GUARDED_BY(mu);
  bool stopped_ VANTREL_GUARDED_BY(mu) = false;
  std::string vin_ VANTREL_GUARDED_BY(mu);
  bool lost_ VANTREL_GUARDED_BY(mu) = false;
  int driverOn_ VANTREL_GUARDED_BY(mu) = 0;
  std::string notice_ VANTREL_GUARDED_BY(mu);
  base::TimePoint noticeAt_ VANTREL_GUARDED_BY(mu){};
};

// Answers every J2534 call read from `s` with status `code` and `text`
// (its first 79 bytes) until reading or writing fails.
void refuseDriver(base::Stream& s, std::uint32_t code, std::string_view text);

}  // namespace vantrel::shop
