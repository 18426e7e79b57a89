#include "engine/app.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/codec.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/prefs.h"
#include "platform/host.h"
#include "platform/protect.h"
#include "securechan/identity.h"

namespace vantrel::engine {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxSmallFile = 1 << 20;

// Starts a thread; throws std::system_error when the system has none left
// (or a test says so).
std::jthread startThread(const std::function<bool()>& refuse, std::function<void()> body) {
  if (refuse && refuse()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread start refused by the test");
  }
  return std::jthread(std::move(body));
}

}  // namespace

App::~App() {
  if (cancel) cancel();
  if (tech_) tech_->StopLibraryConnections();
  std::map<std::uint64_t, std::jthread> threads;
  {
    base::MutexLock lk(tasksMu_);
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
  if (!o.Portal) o.Portal = portal::NewClient(o.PortalBase);
  TestOptions& t = o.Testing;
  if (t.SessionRetryFirst <= base::Duration::zero()) t.SessionRetryFirst = std::chrono::seconds(1);
  if (t.SessionRetryMax <= base::Duration::zero()) t.SessionRetryMax = std::chrono::seconds(60);

  if (o.DataDir.empty()) return base::Failf("engine: no data folder");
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

  // The sides see the engine only as what it lends them.
  host::Engine& lent = *a;
  a->shop_ = std::make_unique<shop::Side>(
      lent, shop::Options{o.Devices, o.USB, o.Screen, o.StationName, o.LinkGiveUp}, t.Shop);
  a->tech_ = std::make_unique<tech::Side>(
      lent, tech::Options{o.USB, o.J2534Addr, o.USBPort, o.NewScreenViewer, o.LinkGiveUp}, t.Tech);

  a->loadPrefs();
  std::string saved = a->loadSession();
  if (!saved.empty()) {
    {
      base::MutexLock lk(a->mu);
      a->sid = saved;
    }
    if (auto st = a->Spawn([a = a.get(), saved] { a->checkSession(saved); }); !st) {
      return base::Fail(base::Errorf("engine: cannot check the saved session: {}", st.error()));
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

base::Status App::Spawn(std::function<void()> fn) {
  std::map<std::uint64_t, std::jthread> done;
  std::uint64_t id;
  {
    base::MutexLock lk(tasksMu_);
    // Threads that have ended are joined now, so the list does not grow.
    // (An id whose thread is not filed yet stays for the next time.)
    std::erase_if(ended_, [&](std::uint64_t n) VANTREL_REQUIRES(tasksMu_) {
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
    t = startThread(opt.Testing.FailTaskStart, [this, id, fn = std::move(fn)] {
      fn();
      base::MutexLock lk(tasksMu_);
      ended_.push_back(id);
      if (--tasks_ == 0) tasksCv_.NotifyAll();
    });
  } catch (const std::exception& e) {
    base::MutexLock lk(tasksMu_);
    if (--tasks_ == 0) tasksCv_.NotifyAll();
    return base::Failf("engine: cannot start a task: {}", e.what());
  }
  base::MutexLock lk(tasksMu_);
  threads_.emplace(id, std::move(t));
  return {};
}

bool App::WaitTasks(base::Duration timeout) {
  base::UniqueLock lk(tasksMu_);
  return tasksCv_.WaitFor(lk, timeout, [&]() VANTREL_REQUIRES(tasksMu_) { return tasks_ == 0; });
}

void App::SetNotice(std::string text) {
  base::MutexLock lk(mu);
  notice = std::move(text);
}

std::string App::Session() {
  base::MutexLock lk(mu);
  return sid;
}

host::prefs App::Prefs() {
  base::MutexLock lk(mu);
  return prefs_;
}

void App::UpdatePrefs(const std::function<void(host::prefs&)>& change) {
  base::MutexLock lk(mu);
  change(prefs_);
  savePrefsLocked();
}

void App::loadPrefs() {
  prefs p;
  auto text = base::ReadTextFile(fs::path(opt.DataDir) / "prefs.json", kMaxSmallFile);
  if (text) p = decodePrefs(*text);
  base::MutexLock lk(mu);
  prefs_ = std::move(p);
}

void App::savePrefsLocked() {
  // The change stays in force for this run even when it cannot be kept.
  if (auto st = base::AtomicWriteFile(fs::path(opt.DataDir) / "prefs.json", encodePrefs(prefs_), 0600); !st) {
    Logf("vantrel: preferences not saved: {}", st.error());
  }
}

std::string App::loadSession() {
  auto data = base::ReadFile(fs::path(opt.DataDir) / "session.bin", kMaxSmallFile);
  if (!data) return "";
  auto plain = platform::Unprotect(*data);
  if (!plain) {
    Logf("vantrel: saved session not usable: {}", plain.error());
    return "";
  }
  return std::string(base::TrimSpace(base::AsString(*plain)));
}

void App::saveSession(const std::string& s) {
  auto blob = platform::Protect(base::AsBytes(s));
  if (!blob) {
    Logf("vantrel: session not saved: {}", blob.error());
    return;
  }
  // Signed in for this run all the same; the next start asks again.
  if (auto st = base::AtomicWriteFile(fs::path(opt.DataDir) / "session.bin", *blob, 0600); !st) {
    Logf("vantrel: session not saved: {}", st.error());
  }
}

void App::clearSession() {
  std::error_code ec;
  // A session file that stays would sign the user in again at the next
  // start; that is worth a line in the log.
  if (!fs::remove(fs::path(opt.DataDir) / "session.bin", ec) && ec) {
    Logf("vantrel: saved session not removed: {}", ec.message());
  }
}

void App::checkSession(std::string checked) {
  base::Duration delay = opt.Testing.SessionRetryFirst;
  for (;;) {
    auto who = opt.Portal->WhoAmI(checked);
    {
      base::UniqueLock lk(mu);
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
    Logf("vantrel: session check: {}; trying again in {} ms", who.error(),
         std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    if (!base::Sleep(ctx, delay)) return;
    delay = std::min(2 * delay, opt.Testing.SessionRetryMax);
  }
}

void App::startLoops() {
  bool shop;
  {
    base::MutexLock lk(mu);
    shop = !sid.empty() && prefs_.Role == "taller";
  }
  shop_->RestartLoop(shop);
}

void App::signOutLocked() {
  sid.clear();
  me.reset();
  notice = "Tu sesión se cerró. Entra de nuevo con tu correo y contraseña.";
}

void App::signedOut() {
  {
    base::MutexLock lk(mu);
    signOutLocked();
  }
  clearSession();
  startLoops();
}

void App::Close() {
  if (closed_.exchange(true)) return;
  // No new session and no station tick from here on.
  shop_->Closing();
  tech_->Close();
  // Each session says goodbye, closes its link and tells the portal; Close
  // waits for all of them.
  shop_->Close();
  cancel();
}

stateView App::state() {
  bool shop, tech;
  {
    base::MutexLock lk(mu);
    shop = !sid.empty() && prefs_.Role == "taller";
    tech = !sid.empty() && prefs_.Role == "tecnico";
  }
  // Without the engine lock: the sources may take a while. (The shops'
  // devices of a technician computer are refreshed by the technician side.)
  if (shop) shop_->RefreshLocal(false);
  // Technician side: the shops' devices, also without the engine lock.
  if (tech) tech_->RefreshRemote(false);
  stateView v;
  host::prefs p;
  {
    base::MutexLock lk(mu);
    v.version = opt.Version;
    v.loggedIn = !sid.empty();
    if (!sid.empty()) v.me = me ? *me : portal::Me{prefs_.Email, "", ""};
    v.email = prefs_.Email;
    v.pcRole = prefs_.Role;
    v.lastMode = prefs_.LastMode;
    v.station = opt.StationName;
    v.notice = notice;
    v.autoAccept = prefs_.AutoAccept;
    p = prefs_;
  }
  if (opt.USB) {
    v.usb = opt.USB->Status();
    v.usbHere = true;
  }
  v.j2534Ready = opt.J2534Ready ? opt.J2534Ready() : false;
  shop::View sv = shop_->Views(p);
  v.local = std::move(sv.local);
  v.localErr = std::move(sv.localErr);
  v.requests = std::move(sv.requests);
  v.stationErr = std::move(sv.stationErr);
  tech::View tv = tech_->Views();
  v.remote = std::move(tv.remote);
  v.remoteErr = std::move(tv.remoteErr);
  v.conn = std::move(tv.conn);
  v.screenConn = std::move(tv.screenConn);
  return v;
}

}  // namespace vantrel::engine
