// The shop side of the engine: the local devices (scan tools, USB devices,
// the screen) and the "Compartir" switch, the station (telling the portal
// which devices are shared and whether each is in use, collecting the link
// requests technicians send for them and answering them, by the user's
// click or automatically for the shop's own technicians), and the shop
// sessions that serve accepted links, one per device.
//
// Ticks of the station come from its loop (every 3 s while signed in as a
// shop), from acceptances, from finished sessions and from sharing
// changes; `tickMu_` runs them one after another.
//
// Locks: `tickMu_` is taken before `mu_`, never while holding it; portal
// calls are made holding only `tickMu_`. Neither is held across a call to
// the engine (host::Engine), a device source, or the stopping of a session;
// a session's lock may be taken under `mu_` (the views).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "devices/devices.h"
#include "host/engine.h"
#include "link/link.h"
#include "portal/portal.h"
#include "shop/devlock.h"
#include "shop/session.h"
#include "shop/view.h"

namespace vantrel::shop {

struct Options {
  // Source of local scan tools; may be absent.
  std::shared_ptr<devices::Provider> Devices;
  // USB sharing driver; absent: USB sharing is not available here.
  std::shared_ptr<devices::USBDriver> USB;
  // Opens this computer's screen for sharing; when present the screen is
  // listed as a local device.
  std::function<base::Result<devices::ScreenShare>()> Screen;
  // Name of this computer as technicians see it.
  std::string StationName;
  // How long a session's link goes without an answered ping before it is
  // given up; zero: the link's own default (60 s).
  base::Duration LinkGiveUp{};
};

// Tests only; the program leaves them empty.
struct TestOptions {
  // The pause between station ticks (3 s), how long a "j2534" stream waits
  // for its device (20 s) and the pause between its open attempts (700 ms).
  base::Duration StationInterval{};
  base::Duration DriverLockLimit{};
  base::Duration DriverOpenPause{};
  // Changes the link configuration of each session before the link is
  // made (another way of meeting the technician, shorter pings).
  std::function<void(link::Config&)> LinkConfig;
};

class Side {
 public:
  Side(host::Engine& engine, Options options, TestOptions testing);
  // Ends the tasks of its own (a session still running is the engine's to
  // stop first, with Close).
  ~Side();
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  const Options& Opts() const { return opt_; }

  // Raises the loop generation, so any older station loop ends, and starts
  // a new loop when `run` (signed in as a shop).
  void RestartLoop(bool run) VANTREL_EXCLUDES(mu_);
  // One announcement of the shared devices and collection of requests.
  void Tick() VANTREL_EXCLUDES(tickMu_, mu_);
  // Refreshes the local list when 5 seconds have passed since the last
  // refresh (always when forced), asking the sources without the lock.
  void RefreshLocal(bool force) VANTREL_EXCLUDES(mu_);

  // The "Compartir" switch: errors are the texts the page shows.
  base::Status SetShared(const std::string& id, bool on) VANTREL_EXCLUDES(mu_);
  // Answers a pending request; an accepted one starts a session.
  base::Status Answer(const std::string& id, bool accept) VANTREL_EXCLUDES(mu_);
  // Ends the session on the device, telling the technician.
  void Kick(const std::string& id) VANTREL_EXCLUDES(mu_);

  // Sign-out and role change: forgets the requests, stops every session
  // with `reason` (waiting for each) and withdraws the station from the
  // portal when it was announced (with `sid`, the session it was announced
  // with).
  void StopAll(const std::string& reason, const std::string& sid) VANTREL_EXCLUDES(tickMu_, mu_);
  // From here on no new session and no station tick.
  void Closing() VANTREL_EXCLUDES(mu_);
  // Close: stops every session and withdraws the station (after a tick in
  // flight has ended, so that it cannot announce the station again).
  void Close() VANTREL_EXCLUDES(tickMu_, mu_);

  // A shop session runs.
  bool Busy() VANTREL_EXCLUDES(mu_);
  // The session on the device, or null.
  std::shared_ptr<shopSession> Session(const std::string& id) VANTREL_EXCLUDES(mu_);
  // The device's lock, made on first use and kept.
  std::shared_ptr<deviceLock> DeviceLock(const std::string& id) VANTREL_EXCLUDES(mu_);
  // What a session of this station on the device is given: the engine,
  // the options, the relay the portal named, the device's lock, and the
  // station's handling of its end.
  sessionDeps SessionDeps(const std::string& id) VANTREL_EXCLUDES(mu_);

  // The shop's part of the page's state record; `p` says what is shared.
  View Views(const host::prefs& p) VANTREL_EXCLUDES(mu_);

 private:
  void stationLoop(std::uint64_t generation) VANTREL_EXCLUDES(mu_);
  bool alive(std::uint64_t generation) VANTREL_EXCLUDES(mu_);
  // One station tick as a background task (a failed start is logged).
  void startTick();
  std::optional<devices::LocalDevice> findLocal(const std::string& id) VANTREL_EXCLUDES(mu_);
  // Stops every session with `reason` and waits until each has finished.
  void stopSessions(const std::string& reason) VANTREL_EXCLUDES(mu_);
  // A session finished: forgets it (unless a newer one took its device),
  // keeps the word of a lost link for the device's row, tells the portal
  // (with the VIN it read) and announces the station again soon.
  void ended(shopSession* s, const std::string& vin, bool lost) VANTREL_EXCLUDES(mu_);
  // Withdraws the station when it was announced (with nothing left to
  // offer); a stop the portal did not take is tried again on the next tick.
  void withdraw(const std::string& sid, bool wasAnnounced) VANTREL_EXCLUDES(mu_);

  host::Engine& engine_;
  const Options opt_;
  const TestOptions testing_;

  base::Mutex tickMu_ VANTREL_ACQUIRED_BEFORE(mu_);
  base::Mutex mu_;
  std::uint64_t loopGen_ VANTREL_GUARDED_BY(mu_) = 0;
  std::vector<devices::LocalDevice> local_ VANTREL_GUARDED_BY(mu_);
  std::optional<base::TimePoint> localAt_ VANTREL_GUARDED_BY(mu_);
  std::string localErr_ VANTREL_GUARDED_BY(mu_);
  std::map<std::string, portal::LinkRequest> pending_ VANTREL_GUARDED_BY(mu_);
  std::set<std::string> answered_ VANTREL_GUARDED_BY(mu_);
  std::string stationErr_ VANTREL_GUARDED_BY(mu_);
  bool announced_ VANTREL_GUARDED_BY(mu_) = false;
  std::string relayHost_ VANTREL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<shopSession>> sessions_ VANTREL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<deviceLock>> devLocks_ VANTREL_GUARDED_BY(mu_);
  // When a device's session last ended with the technician's link lost;
  // its row says so for a while, until a new session starts on it.
  std::map<std::string, base::TimePoint> lostAt_ VANTREL_GUARDED_BY(mu_);
  // Close has begun: no new session, no more station ticks.
  bool closing_ VANTREL_GUARDED_BY(mu_) = false;
};

}  // namespace vantrel::shop
