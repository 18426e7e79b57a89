// The engine: the one long-lived object of the desktop program. The shell
// fills Options, calls New once at start and Close once at the end. The
// engine keeps the sign-in and the saved session, the preferences, this
// computer's identity and the local access token, runs the background
// tasks, and serves the local web API and the state view; the shop side
// (shop::Side) and the technician side (tech::Side) do the rest, each
// given the engine as a host::Engine, never the engine itself.
//
// Lock rule: `mu` guards the engine's mutable fields and is never held
// across a portal call, a network operation or a call into a side. Code
// takes a snapshot under the lock, acts, and takes the lock again to store
// results. The sides' own locks are never held while they call the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "devices/devices.h"
#include "engine/state.h"
#include "host/engine.h"
#include "host/prefs.h"
#include "net/http_server.h"
#include "portal/api.h"
#include "portal/portal.h"
#include "securechan/identity.h"
#include "shop/side.h"
#include "tech/side.h"

namespace vantrel::engine {

// Built-in settings.
inline constexpr std::string_view kDefaultPortalBase = "https://portal.vantrel.app";
inline constexpr std::string_view kDefaultRelayHost = "relay.vantrel.app";
inline constexpr std::string_view kDefaultJ2534Addr = "127.0.0.1:27534";
inline constexpr int kDefaultUSBPort = 3240;

// Tests only: the program leaves every field empty (zero: the default).
struct TestOptions {
  // Back-off of the start-up session check: first wait and the most it
  // grows to (1 s and 60 s).
  base::Duration SessionRetryFirst{};
  base::Duration SessionRetryMax{};
  // Asked before each thread start of the engine; true makes the start
  // fail as it does when the system has no threads left.
  std::function<bool()> FailTaskStart;
  shop::TestOptions Shop;
  tech::TestOptions Tech;
};

struct Options {
  // HTTPS base address of the portal, without trailing slash.
  std::string PortalBase;
  // Folder for this computer's identity, session and preferences.
  std::string DataDir;
  // Program version shown in the UI.
  std::string Version;
  // Source of local scan tools; may be absent.
  std::shared_ptr<devices::Provider> Devices;
  // USB sharing driver; absent: USB sharing is not available here.
  std::shared_ptr<devices::USBDriver> USB;
  // Where the virtual scanner listener listens.
  std::string J2534Addr;
  // USB/IP port used on the technician side.
  int USBPort = 0;
  // Name of this computer as technicians see it.
  std::string StationName;
  // Relay address that overrides what the portal hands out.
  std::string Relay;
  // How long a link goes without an answered ping before it is given up;
  // zero: 60 s.
  base::Duration LinkGiveUp{};
  // Whether the virtual scanner is registered on this computer.
  std::function<bool()> J2534Ready;
  // Installs and registers the virtual scanner.
  std::function<base::Status()> J2534Install;
  // Opens this computer's screen for sharing; when present the screen is
  // listed as a local device.
  std::function<base::Result<devices::ScreenShare>()> Screen;
  // Makes the viewer on a "screen" stream (technician side). Absent: the
  // screen connection says that the shop's screen could not be opened.
  tech::ScreenViewerFactory NewScreenViewer;
  // Diagnostic log; receives finished text (no time prefix). Default: the
  // process's standard logger.
  std::function<void(std::string_view)> Logf;
  // The portal the engine talks to. Absent: the portal client on PortalBase.
  std::shared_ptr<portal::API> Portal;

  TestOptions Testing;
};

// The engine. Its public part is the contract of the shell (New, Close,
// Token, Handler, ...) and of the local API's routes: every public operation
// takes the engine lock itself, only around its own reads and writes, and
// may be called from any thread.
class App : public std::enable_shared_from_this<App>, private host::Engine {
 public:
  // Builds and starts the engine: defaults, data folder, identity, token,
  // preferences, saved session (checked in the background), loops.
  static base::Result<std::shared_ptr<App>> New(Options options);

  // Triggers the stop signal and waits for the background tasks (a portal
  // call in flight runs to its own time-out; call WaitTasks first to bound
  // that wait).
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Stops connections and sessions, withdraws the station from the portal
  // and triggers the stop signal. Called once; later calls do nothing.
  void Close();

  // The local access token (48 lower-case hex digits), new at every start.
  const std::string& Token() const { return token; }
  // This computer's public key, 64 lower-case hex digits.
  const std::string& PublicKey() const override { return pub; }
  void SetNotice(std::string text) VANTREL_EXCLUDES(mu);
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
  bool WaitTasks(base::Duration timeout) VANTREL_EXCLUDES(tasksMu_);

  // The engine's two sides.
  shop::Side& Shop() { return *shop_; }
  tech::Side& Tech() { return *tech_; }

  // --- What the local API's routes do ---

  base::Status login(const std::string& email, const std::string& password) VANTREL_EXCLUDES(mu);
  // Never fails; works offline.
  void logout() VANTREL_EXCLUDES(mu);
  base::Status setRole(const std::string& role) VANTREL_EXCLUDES(mu);
  // Set and save the preference; never fail (a failed save is logged).
  void setAutoAccept(bool on) VANTREL_EXCLUDES(mu);
  // "obd", "usb" or "screen"; any other value is ignored.
  void setLastMode(const std::string& mode) VANTREL_EXCLUDES(mu);
  base::Status setShared(const std::string& id, bool on) { return shop_->SetShared(id, on); }
  base::Status answer(const std::string& id, bool accept) { return shop_->Answer(id, accept); }
  void kick(const std::string& id) { shop_->Kick(id); }
  base::Status connect(const std::string& station, const std::string& id) {
    return tech_->Connect(station, id);
  }
  void disconnect(const std::string& mode) { tech_->Disconnect(mode); }
  void dismiss() VANTREL_EXCLUDES(mu);
  base::Status gateNote(const std::string& note) { return tech_->GateNote(note); }
  base::Status installUSB(const std::string& side);
  // Options.J2534Install, or the error that says it runs on Windows only.
  base::Status installJ2534();
  base::Status screenInput(const Json& body) { return tech_->ScreenInput(body); }
  // The picture stream "/api/screen/stream", after the host and cookie
  // checks.
  void screenStream(net::HttpRequest& r, net::HttpResponseWriter& w) { tech_->ScreenStream(r, w); }
  // The portal's session history; empty while signed out. An expired
  // session signs the user out.
  base::Result<std::vector<portal::HistoryEntry>> history() VANTREL_EXCLUDES(mu);
  // The state record the page polls.
  stateView state() VANTREL_EXCLUDES(mu);

  // The dial address for a relay host the portal named: the Relay option
  // when set, else the host (the built-in one when empty) as a WebSocket
  // address unless it names its own scheme.
  std::string relayAddr(const std::string& host) const;

 private:
  struct Private {};

 public:
  explicit App(Private) {}

 private:
  // --- What the sides are lent (host::Engine) ---
  portal::API& Portal() override { return *opt.Portal; }
  std::string Session() override VANTREL_EXCLUDES(mu);
  void SessionExpired() override { signedOut(); }
  host::prefs Prefs() override VANTREL_EXCLUDES(mu);
  void UpdatePrefs(const std::function<void(host::prefs&)>& change) override VANTREL_EXCLUDES(mu);
  const securechan::PrivateKey& PrivateKey() const override { return priv; }
  std::string RelayAddr(const std::string& host) const override { return relayAddr(host); }
  const std::string& DataDir() const override { return opt.DataDir; }
  void Log(std::string_view line) const override { opt.Logf(line); }
  // Runs fn as a background task of the engine, or fails when no thread can
  // be started. The task never holds a shared_ptr to the engine: the
  // destructor joins every task, so it must not run on one of them.
  base::Status Spawn(std::function<void()> fn) override VANTREL_EXCLUDES(tasksMu_);
  const base::ContextPtr& Context() const override { return ctx; }

  // Starts the station loop when signed in as a shop (and ends any older
  // one).
  void startLoops() VANTREL_EXCLUDES(mu);
  // The portal rejected the session.
  void signedOut() VANTREL_EXCLUDES(mu);
  // The part of signedOut done under `mu`.
  void signOutLocked() VANTREL_REQUIRES(mu);
  // Writes "prefs.json"; a failure is logged, never returned.
  void savePrefsLocked() VANTREL_REQUIRES(mu);
  // Writes and removes "session.bin"; failures are logged.
  void saveSession(const std::string& sid);
  void clearSession();
  void loadPrefs() VANTREL_EXCLUDES(mu);
  std::string loadSession();
  void checkSession(std::string sid) VANTREL_EXCLUDES(mu);
  static base::Result<securechan::PrivateKey> loadIdentity(const std::string& path);
  // Sign-out and role change: both sides stop what they run.
  void stopEverything() VANTREL_EXCLUDES(mu);

  Options opt;
  securechan::PrivateKey priv{};
  std::string pub;
  std::string token;
  base::ContextPtr ctx;
  // Triggers ctx.
  std::function<void()> cancel;

  base::Mutex mu;
  std::string sid VANTREL_GUARDED_BY(mu);
  std::optional<portal::Me> me VANTREL_GUARDED_BY(mu);
  host::prefs prefs_ VANTREL_GUARDED_BY(mu);
  std::string notice VANTREL_GUARDED_BY(mu);

  std::atomic<bool> closed_{false};
  // Background tasks: running ones counted, each thread kept until it is
  // joined (by the next spawn once it has ended, or by the destructor).
  base::Mutex tasksMu_;
  base::CondVar tasksCv_;
  int tasks_ VANTREL_GUARDED_BY(tasksMu_) = 0;
  std::uint64_t nextTask_ VANTREL_GUARDED_BY(tasksMu_) = 0;
  std::map<std::uint64_t, std::jthread> threads_ VANTREL_GUARDED_BY(tasksMu_);
  std::vector<std::uint64_t> ended_ VANTREL_GUARDED_BY(tasksMu_);

  // The two sides; their tasks are the engine's (joined by the destructor
  // before they go) or their own (ended by their destructors).
  std::unique_ptr<shop::Side> shop_;
  std::unique_ptr<tech::Side> tech_;
};

// Builds and starts the engine (App::New).
inline base::Result<std::shared_ptr<App>> New(Options options) { return App::New(std::move(options)); }

}  // namespace vantrel::engine
