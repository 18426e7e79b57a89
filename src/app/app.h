// The engine: the one long-lived object of the desktop program. The shell
// fills Options, calls New once at start and Close once at the end; the
// local web API, the device lists, the shop side and the technician side all
// hang off App and share its one lock (`mu`).
//
// Lock rule: `mu` guards every mutable field and is never held across a
// portal call, a network operation or the stopping of a session or
// connection. Code takes a snapshot under the lock, acts, and takes the lock
// again to store results. `tickMu` (station ticks) is taken before `mu`,
// never while holding it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/devices.h"
#include "app/devlock.h"
#include "app/portal_api.h"
#include "app/prefs.h"
#include "app/state.h"
#include "app/tech_conn.h"
#include "base/context.h"
#include "base/error.h"
#include "link/link.h"
#include "net/http_server.h"
#include "portal/portal.h"
#include "securechan/identity.h"

// The screen sharing side's picture source and input sink (package screen).
namespace vantrel::screen {
class Source;
class Sink;
}  // namespace vantrel::screen

namespace vantrel::app {

class shopSession;
namespace testing {
class Peer;
}  // namespace testing

// This computer's screen, opened for one sharing: the picture source, the
// input sink, and the operation that gives the screen back.
struct ScreenShare {
  std::shared_ptr<screen::Source> Source;
  std::shared_ptr<screen::Sink> Sink;
  std::function<void()> Release;
};

// Built-in settings.
inline constexpr std::string_view kDefaultPortalBase = "https://portal.vantrel.app";
inline constexpr std::string_view kDefaultRelayHost = "relay.vantrel.app";
inline constexpr std::string_view kDefaultJ2534Addr = "127.0.0.1:27534";
inline constexpr int kDefaultUSBPort = 3240;

struct Options {
  // HTTPS base address of the portal, without trailing slash.
  std::string PortalBase;
  // Folder for this computer's identity, session and preferences.
  std::string DataDir;
  // Program version shown in the UI.
  std::string Version;
  // Source of local scan tools; may be absent.
  std::shared_ptr<Provider> Devices;
  // USB sharing driver; absent: USB sharing is not available here.
  std::shared_ptr<USBDriver> USB;
  // Where the virtual scanner listener listens.
  std::string J2534Addr;
  // USB/IP port used on the technician side.
  int USBPort = 0;
  // Name of this computer as technicians see it.
  std::string StationName;
  // Relay address that overrides what the portal hands out.
  std::string Relay;
  // Whether the virtual scanner is registered on this computer.
  std::function<bool()> J2534Ready;
  // Installs and registers the virtual scanner.
  std::function<base::Status()> J2534Install;
  // Opens this computer's screen for sharing; when present the screen is
  // listed as a local device.
  std::function<base::Result<ScreenShare>()> Screen;
  // Diagnostic log; receives finished text (no time prefix). Default: the
  // process's standard logger.
  std::function<void(std::string_view)> Logf;

  // The portal the engine talks to. Absent: the portal client on PortalBase.
  std::shared_ptr<PortalAPI> Portal;
  // Back-off of the start-up session check: first wait and the most it grows
  // to (defaults 1 s and 60 s).
  base::Duration SessionRetryFirst{};
  base::Duration SessionRetryMax{};
  // Tests: the pause between station ticks (3 s), how long a "j2534"
  // stream waits for its device (20 s) and the pause between its open
  // attempts (700 ms).
  base::Duration StationInterval{};
  base::Duration DriverLockLimit{};
  base::Duration DriverOpenPause{};
  // Tests: changes the link configuration of each shop session before the
  // link is made (another way of meeting the technician, shorter pings).
  std::function<void(link::Config&)> LinkConfig;

  // --- Technician side ---
  // Makes the viewer on a "screen" stream. Absent: the screen connection
  // says that the shop's screen could not be opened.
  ScreenViewerFactory NewScreenViewer;
  // Tests only: the technician connection's waits (zero: the defaults in
  // the comments) and a wrapper around the relay redialer of its links.
  struct TechTimes {
    base::Duration AnswerWait{};    // 95 s for the shop's answer
    base::Duration StatusEvery{};   // 1.5 s between status polls
    base::Duration FirstContact{};  // 60 s for the first answered ping
    base::Duration PingEvery{};     // 2 s between keep-alive pings
    base::Duration GiveUpAfter{};   // 60 s without an answer ends the link
    base::Duration ScanWait{};      // 90 s for the quick scan's result
  } TechTimes;
  std::function<resilient::Redialer(resilient::Redialer relay)> TechRedial;
  // Tests only: called after a technician connection's fields changed
  // (without any lock of the engine held).
  std::function<void()> TechChanged;
};

// The engine. Its public part is the contract of the shell (New, Close,
// Token, Handler, ...) and of the local API's routes: every public operation
// takes the engine lock itself, only around its own reads and writes, and
// may be called from any thread. Everything that expects the lock to be held
// (the ...Locked helpers), the background tasks and the fields are private;
// the other parts of the engine (devices, station, shop session, technician
// connection) are written as members of App in files of their own and use
// them directly.
class App : public std::enable_shared_from_this<App> {
  friend class shopSession;
  friend class testing::Peer;

 public:
  // Builds and starts the engine: defaults, data folder, identity, token,
  // preferences, saved session (checked in the background), loops.
  static base::Result<std::shared_ptr<App>> New(Options options);

  // Triggers the stop signal and waits for the background tasks (a portal
  // call in flight runs to its own time-out; call WaitTasks first to bound
  // that wait).
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Stops connections and sessions, withdraws the station from the portal
  // and triggers the stop signal. Called once; later calls do nothing.
  void Close();

  // The local access token (48 lower-case hex digits), new at every start.
  const std::string& Token() const { return token; }
  // This computer's public key, 64 lower-case hex digits.
  const std::string& PublicKey() const { return pub; }
  void SetNotice(std::string text);
  // The local web handler: page, JSON API and picture stream.
  net::HttpHandler Handler();
  // Whether anybody is connected (a shop session, or a technician
  // connection that is waiting, connecting or connected).
  bool Busy();

  // Options with defaults applied.
  const Options& Opts() const { return opt; }
  // Waits until every background task of the engine has ended; false when
  // `timeout` passed first. Background tasks end on the stop signal, but a
  // portal call in flight runs to its own time-out.
  bool WaitTasks(base::Duration timeout);

  // --- What the local API's routes do ---

  base::Status login(const std::string& email, const std::string& password);
  // Never fails; works offline.
  void logout();
  base::Status setRole(const std::string& role);
  // Set and save the preference under the lock; never fail (a failed save
  // is logged).
  void setAutoAccept(bool on);
  // "obd", "usb" or "screen"; any other value is ignored.
  void setLastMode(const std::string& mode);
  base::Status setShared(const std::string& id, bool on);
  base::Status answer(const std::string& id, bool accept);
  void kick(const std::string& id);
  base::Status connect(const std::string& station, const std::string& id);
  void disconnect(const std::string& mode);
  void dismiss();
  base::Status gateNote(const std::string& note);
  base::Status installUSB(const std::string& side);
  // Options.J2534Install, or the error that says it runs on Windows only.
  base::Status installJ2534();
  base::Status screenInput(const Json& body);
  // The picture stream "/api/screen/stream", after the host and cookie
  // checks.
  void screenStream(net::HttpRequest& r, net::HttpResponseWriter& w);
  // Tests: a forced refresh of the shops' device list; the device
  // connection's link statistics (zero without one).
  void refreshRemoteForTest() { refreshRemote(true); }
  linkStatsView techLinkStatsForTest();
  // The portal's session history; empty while signed out. An expired
  // session signs the user out.
  base::Result<std::vector<portal::HistoryEntry>> history();
  // The state record the page polls.
  stateView state();

  // The dial address for a relay host the portal named: the Relay option
  // when set, else the host (the built-in one when empty) as a WebSocket
  // address unless it names its own scheme.
  std::string relayAddr(const std::string& host) const;

 private:
  struct Private {};

 public:
  explicit App(Private) {}

 private:
  // Writes one log line through Options.Logf.
  template <typename... A>
  void logf(fmt::format_string<A...> f, A&&... args) const {
    opt.Logf(fmt::vformat(fmt::string_view(f), fmt::make_format_args(args...)));
  }

  // Starts the station loop when signed in as a shop; raises the generation
  // so any older loop ends.
  void startLoops();
  // Whether a loop of this generation may go on.
  bool alive(std::uint64_t generation);
  // The portal rejected the session.
  void signedOut();
  // The part of signedOut done under `mu`.
  void signOutLocked();
  // Writes "prefs.json"; a failure is logged, never returned. Caller holds
  // `mu`.
  void savePrefsLocked();
  // Writes and removes "session.bin"; failures are logged.
  void saveSession(const std::string& sid);
  void clearSession();
  void loadPrefs();
  std::string loadSession();
  void checkSession(std::string sid);
  static base::Result<securechan::PrivateKey> loadIdentity(const std::string& path);
  void stopEverything();

  // --- Local devices (local.cc) ---
  // Refreshes the local list when 5 seconds have passed since the last
  // refresh (always when forced), asking the sources without the lock.
  void refreshLocal(bool force);
  // The first device of the local list with that id.
  std::optional<LocalDevice> findLocal(const std::string& id);

  // --- Station (station.cc) ---
  // The shop role's loop: one tick, then the pause, while alive(generation).
  void stationLoop(std::uint64_t generation);
  // One announcement of the shared devices and collection of requests.
  void stationTick();
  // One station tick as a background task (a failed start is logged).
  void startTick();
  // The device id is shared in the preferences.
  bool isShared(const std::string& id);
  bool isSharedLocked(const std::string& id) const;
  // The device's lock, made on first use and kept.
  std::shared_ptr<deviceLock> devLock(const std::string& id);
  // Stops every shop session with `reason` and waits until each has
  // finished.
  void stopSessions(const std::string& reason);

  // --- Technician side (filled by the technician connection) ---
  // Whether the device or screen connection is waiting, connecting or
  // connected. Caller holds `mu`.
  bool techBusyLocked() const;
  // Stops the device connection and then the screen connection with an
  // empty reason, and drops them from the engine (sign-out, role change,
  // Close).
  void stopTechConns();

  // Runs fn as a background task of the engine, or fails when no thread can
  // be started. The task gets the engine as `this` and never holds a
  // shared_ptr to it: the destructor joins every task, so it must not run
  // on one of them.
  base::Status spawn(std::function<void()> fn);

  Options opt;
  securechan::PrivateKey priv{};
  std::string pub;
  std::string token;
  base::ContextPtr ctx;
  // Triggers ctx.
  std::function<void()> cancel;

  std::mutex mu;
  std::mutex tickMu;
  std::string sid;
  std::optional<portal::Me> me;
  prefs prefs_;
  std::string notice;
  std::uint64_t loopGen = 0;
  std::vector<LocalDevice> local;
  std::optional<base::TimePoint> localAt;
  std::string localErr;
  std::map<std::string, portal::LinkRequest> pending;
  std::set<std::string> answered;
  std::string stationErr;
  bool announced = false;
  std::string relayHost;
  std::vector<portal::RemoteDevice> remote;
  std::optional<base::TimePoint> remoteAt;
  std::string remoteErr;
  // The virtual scanner: the key of this run (empty until made), the
  // listener (open from the first "obd" connection to Close) and its bound
  // address.
  std::string driverKey;
  std::shared_ptr<net::TcpListener> j2534ln;
  std::string j2534Addr;
  std::map<std::string, std::shared_ptr<shopSession>> sessions;
  std::map<std::string, std::shared_ptr<deviceLock>> devLocks;
  // Close has begun: no new session, no more station ticks.
  bool closing = false;

  // --- Technician side (tech_conn.cc) ---
  friend class techConn;
  // Refreshes `remote` from the portal, at most every 2 s unless forced.
  void refreshRemote(bool force);
  // The screen connection's viewer, or null.
  std::shared_ptr<ScreenViewer> screenClient();
  // Caller holds `mu`: moves the connections that ended or failed out of
  // their slots (to be released after the lock).
  std::vector<std::shared_ptr<techConn>> takeEndedConnsLocked();
  // Caller holds `mu`: the "mine" marks and the connection views.
  void techViewsLocked(stateView& v);
  std::shared_ptr<techConn> conn, screenConn;

  // --- Virtual scanner bridge (bridge.cc) ---
  // The key that the pass-thru library must present, made (and written to
  // "j2534.key", 0600) on first use; a failure stores nothing.
  base::Result<std::string> j2534Key();
  // Opens the listener on Options.J2534Addr once and returns its bound
  // address; the errors are the texts the page shows.
  base::Result<std::string> ensureVirtualScanner();
  // Accepts library connections until the listener is closed; each one is
  // routed on a task of its own.
  void acceptDrivers(std::shared_ptr<net::TcpListener> ln);
  // Serves the library with the live "obd" device connection, or refuses
  // it at hello.
  void routeDriver(net::TcpConnPtr c);

  std::atomic<bool> closed_{false};
  // Background tasks: running ones counted, each thread kept until it is
  // joined (by the next spawn once it has ended, or by the destructor).
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
  std::uint64_t nextTask_ = 0;
  std::map<std::uint64_t, std::jthread> threads_;
  std::vector<std::uint64_t> ended_;
  // The bridge's tasks: the accept loop and one per library connection
  // (stopped by closing the listener or the connection). Declared last, so
  // that they end before any field they use goes.
  base::TaskSet driverTasks_;
};

// Tests: the next `n` thread starts of the engine fail as they do when the
// system has no threads left. The program never calls it.
void FailTaskStartsForTest(int n);

// Builds and starts the engine (App::New).
inline base::Result<std::shared_ptr<App>> New(Options options) { return App::New(std::move(options)); }

}  // namespace vantrel::app
