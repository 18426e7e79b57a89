#include "app/app.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "app/shop_session.h"
#include "base/codec.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "platform/host.h"
#include "platform/protect.h"
#include "securechan/identity.h"

namespace vantrel::app {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxSmallFile = 1 << 20;

std::atomic<int> g_failTaskStarts{0};

// Starts a thread; throws std::system_error when the system has none left
// (or a test says so).
std::jthread startThread(std::function<void()> body) {
  for (int n = g_failTaskStarts.load(); n > 0;) {
    if (g_failTaskStarts.compare_exchange_weak(n, n - 1)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread start refused by the test");
    }
  }
  return std::jthread(std::move(body));
}

}  // namespace

void FailTaskStartsForTest(int n) { g_failTaskStarts = n; }

App::~App() {
  if (cancel) cancel();
  driverTasks_.StopAll();
  std::map<std::uint64_t, std::jthread> threads;
  {
    std::lock_guard lk(tasksMu_);
    threads.swap(threads_);
  }
  // Joined here, outside the lock that an ending task still takes.
  threads.clear();
}

base::Result<std::shared_ptr<App>> App::New(Options options) {
  auto a = std::make_shared<App>(Private{});
  a->opt = std::move(options);
  Options& o = a->opt;
  if (o.PortalBase.empty()) o.PortalBase = std::string(kDefaultPortalBase);
  if (o.J2534Addr.empty()) o.J2534Addr = std::string(kDefaultJ2534Addr);
  if (o.USBPort == 0) o.USBPort = kDefaultUSBPort;
  if (o.StationName.empty()) o.StationName = platform::HostName();
  if (!o.Logf) o.Logf = [](std::string_view line) { base::LogLine(line); };
  if (!o.Portal) o.Portal = NewPortalClient(o.PortalBase);
  if (o.SessionRetryFirst <= base::Duration::zero()) o.SessionRetryFirst = std::chrono::seconds(1);
  if (o.SessionRetryMax <= base::Duration::zero()) o.SessionRetryMax = std::chrono::seconds(60);

  if (o.DataDir.empty()) return base::Failf("app: no data folder");
  if (auto st = base::MakeDirs(o.DataDir); !st) return base::Fail(st.error());

  auto key = loadIdentity((fs::path(o.DataDir) / "identity.key").string());
  if (!key) return base::Fail(key.error());
  a->priv = *key;

  std::uint8_t tok[24];
  if (auto st = crypto::RandomBytes(tok); !st) return base::Fail(st.error());
  a->token = base::HexEncode(tok);
  a->pub = base::HexEncode(std::span(a->priv).subspan(32));

  a->ctx = base::Context::WithCancel(base::Context::Background());
  a->cancel = [c = a->ctx] { c->Cancel(); };

  a->loadPrefs();
  std::string saved = a->loadSession();
  if (!saved.empty()) {
    {
      std::lock_guard lk(a->mu);
      a->sid = saved;
    }
    if (auto st = a->spawn([a = a.get(), saved] { a->checkSession(saved); }); !st) {
      return base::Fail(base::Errorf("app: cannot check the saved session: {}", st.error()));
    }
  }
  a->startLoops();
  return a;
}

base::Result<securechan::PrivateKey> App::loadIdentity(const std::string& path) {
  auto text = base::ReadTextFile(path, kMaxSmallFile);
  if (text) return securechan::DecodePrivateKey(base::TrimSpace(*text));
  auto id = securechan::GenerateIdentity();
  if (!id) return base::Fail(id.error());
  // A half-written key would stop every later start, so it goes in whole.
  if (auto st = base::AtomicWriteFile(path, securechan::EncodeKey(id->private_key), 0600); !st) {
    return base::Fail(st.error());
  }
  return id->private_key;
}

base::Status App::spawn(std::function<void()> fn) {
  std::map<std::uint64_t, std::jthread> done;
  std::uint64_t id;
  {
    std::lock_guard lk(tasksMu_);
    // Threads that have ended are joined now, so the list does not grow.
    // (An id whose thread is not filed yet stays for the next time.)
    std::erase_if(ended_, [&](std::uint64_t n) {
      auto node = threads_.extract(n);
      if (!node) return false;
      done.insert(std::move(node));
      return true;
    });
    id = nextTask_++;
    ++tasks_;
  }
  done.clear();
  std::jthread t;
  try {
    t = startThread([this, id, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(tasksMu_);
      ended_.push_back(id);
      if (--tasks_ == 0) tasksCv_.notify_all();
    });
  } catch (const std::exception& e) {
    std::lock_guard lk(tasksMu_);
    if (--tasks_ == 0) tasksCv_.notify_all();
    return base::Failf("app: cannot start a task: {}", e.what());
  }
  std::lock_guard lk(tasksMu_);
  threads_.emplace(id, std::move(t));
  return {};
}

bool App::WaitTasks(base::Duration timeout) {
  std::unique_lock lk(tasksMu_);
  return tasksCv_.wait_for(lk, timeout, [&] { return tasks_ == 0; });
}

void App::SetNotice(std::string text) {
  std::lock_guard lk(mu);
  notice = std::move(text);
}

void App::loadPrefs() {
  prefs p;
  auto text = base::ReadTextFile(fs::path(opt.DataDir) / "prefs.json", kMaxSmallFile);
  if (text) p = decodePrefs(*text);
  std::lock_guard lk(mu);
  prefs_ = std::move(p);
}

void App::savePrefsLocked() {
  // The change stays in force for this run even when it cannot be kept.
  if (auto st = base::AtomicWriteFile(fs::path(opt.DataDir) / "prefs.json", encodePrefs(prefs_), 0600); !st) {
    logf("vantrel: preferences not saved: {}", st.error());
  }
}

std::string App::loadSession() {
  auto data = base::ReadFile(fs::path(opt.DataDir) / "session.bin", kMaxSmallFile);
  if (!data) return "";
  auto plain = platform::Unprotect(*data);
  if (!plain) {
    logf("vantrel: saved session not usable: {}", plain.error());
    return "";
  }
  return std::string(base::TrimSpace(base::AsString(*plain)));
}

void App::saveSession(const std::string& s) {
  auto blob = platform::Protect(base::AsBytes(s));
  if (!blob) {
    logf("vantrel: session not saved: {}", blob.error());
    return;
  }
  // Signed in for this run all the same; the next start asks again.
  if (auto st = base::AtomicWriteFile(fs::path(opt.DataDir) / "session.bin", *blob, 0600); !st) {
    logf("vantrel: session not saved: {}", st.error());
  }
}

void App::clearSession() {
  std::error_code ec;
  // A session file that stays would sign the user in again at the next
  // start; that is worth a line in the log.
  if (!fs::remove(fs::path(opt.DataDir) / "session.bin", ec) && ec) {
    logf("vantrel: saved session not removed: {}", ec.message());
  }
}

void App::checkSession(std::string checked) {
  base::Duration delay = opt.SessionRetryFirst;
  for (;;) {
    auto who = opt.Portal->WhoAmI(checked);
    {
      std::unique_lock lk(mu);
      // Signed out or in again meanwhile: this check's answer is stale.
      if (sid != checked) return;
      if (who) {
        me = *who;
        return;
      }
      if (base::Is(who.error(), portal::ErrSessionExpired)) {
        signOutLocked();
        lk.unlock();
        clearSession();
        startLoops();
        return;
      }
    }
    logf("vantrel: session check: {}; trying again in {} ms", who.error(),
         std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    if (!base::Sleep(ctx, delay)) return;
    delay = std::min(2 * delay, opt.SessionRetryMax);
  }
}

void App::startLoops() {
  std::uint64_t gen;
  bool shop;
  {
    std::lock_guard lk(mu);
    gen = ++loopGen;
    shop = !sid.empty() && prefs_.Role == "taller";
  }
  // Raising the generation above already ends any older loop.
  if (!shop) return;
  if (auto st = spawn([this, gen] { stationLoop(gen); }); !st) logf("vantrel: station loop: {}", st.error());
}

bool App::alive(std::uint64_t generation) {
  std::lock_guard lk(mu);
  return generation == loopGen && !ctx->IsDone();
}

void App::signOutLocked() {
  sid.clear();
  me.reset();
  notice = "Tu sesión se cerró. Entra de nuevo con tu correo y contraseña.";
}

void App::signedOut() {
  {
    std::lock_guard lk(mu);
    signOutLocked();
  }
  clearSession();
  startLoops();
}

void App::Close() {
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lk(mu);
    // No new session and no station tick from here on.
    closing = true;
  }
  std::shared_ptr<net::TcpListener> ln;
  {
    std::lock_guard lk(mu);
    ln = j2534ln;
  }
  if (ln) ln->Close();
  stopTechConns();
  // Library connections end with the links they were bridged over; any
  // still waiting for its hello is closed here.
  driverTasks_.StopAll();
  // Each session says goodbye, closes its link and tells the portal; Close
  // waits for all of them.
  stopSessions("");
  std::string s;
  bool wasAnnounced;
  {
    // A tick in flight ends first, so that it cannot announce the station
    // again after the stop below.
    std::lock_guard tick(tickMu);
    std::lock_guard lk(mu);
    s = sid;
    wasAnnounced = announced;
    announced = false;
  }
  if (wasAnnounced && !s.empty()) (void)opt.Portal->LinkStop(s, pub);
  cancel();
}

}  // namespace vantrel::app

namespace vantrel::app {

stateView App::state() {
  bool shop;
  {
    std::lock_guard lk(mu);
    shop = !sid.empty() && prefs_.Role == "taller";
  }
  // Without the engine lock: the sources may take a while. (The shops'
  // devices of a technician computer are refreshed by the technician side.)
  if (shop) refreshLocal(false);
  bool tech;
  {
    std::lock_guard lk(mu);
    tech = !sid.empty() && prefs_.Role == "tecnico";
  }
  // Technician side: the shops' devices, also without the engine lock.
  if (tech) refreshRemote(false);
  const auto now = base::Clock::now();
  std::lock_guard lk(mu);
  stateView v;
  v.version = opt.Version;
  v.loggedIn = !sid.empty();
  if (!sid.empty()) v.me = me ? *me : portal::Me{prefs_.Email, "", ""};
  v.email = prefs_.Email;
  v.pcRole = prefs_.Role;
  v.lastMode = prefs_.LastMode;
  v.station = opt.StationName;
  v.notice = notice;
  v.autoAccept = prefs_.AutoAccept;
  if (opt.USB) {
    v.usb = opt.USB->Status();
    v.usbHere = true;
  }
  v.j2534Ready = opt.J2534Ready ? opt.J2534Ready() : false;
  for (const auto& d : local) {
    localView lv{d.ID, d.Name, d.Mode, d.Detail};
    lv.shared = isSharedLocked(d.ID);
    if (auto it = sessions.find(d.ID); it != sessions.end()) {
      const auto& sess = it->second;
      lv.busy = true;
      lv.user = sess->techName();
      lv.rttMs = RoundUpMs(std::chrono::duration<double, std::milli>(sess->rttNow()).count());
      lv.since =
          std::chrono::duration_cast<std::chrono::milliseconds>(sess->since().time_since_epoch()).count();
      auto live = sess->liveInfo(now);
      lv.driver = live.driver;
      lv.notice = std::move(live.notice);
    }
    v.local.push_back(std::move(lv));
  }
  v.localErr = localErr;
  for (const auto& [id, r] : pending) {
    if (answered.contains(id)) continue;
    v.requests.push_back({r.id, r.tech_name, r.device_name, r.mode});
  }
  v.stationErr = stationErr;
  for (const auto& d : remote) {
    v.remote.push_back({d.station, d.station_name, d.id, d.name, d.mode, d.busy, false});
  }
  v.remoteErr = remoteErr;
  // Technician side: "mine" and the connections.
  techViewsLocked(v);
  return v;
}

}  // namespace vantrel::app
