// The shop side: the local device list and sharing, the station loop and
// its ticks, answers to link requests, and the sessions by device.
#include "shop/side.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "securechan/identity.h"
#include "shop/session.h"

namespace vantrel::shop {

namespace {

constexpr base::Duration kDefaultStationInterval = std::chrono::seconds(3);
constexpr base::Duration kLocalRefreshEvery = std::chrono::seconds(5);
// How long a device's row tells of a technician's link that was lost (as
// long as a session's notices).
constexpr base::Duration kLostShownFor = std::chrono::seconds(120);
const char* const kTechLost = "Se perdió la conexión con el técnico.";

void keepMode(std::vector<devices::LocalDevice>& out, const std::vector<devices::LocalDevice>& prev,
              std::string_view mode) {
  for (const auto& d : prev) {
    if (d.Mode == mode) out.push_back(d);
  }
}

}  // namespace

Side::Side(host::Engine& engine, Options options, TestOptions testing)
    : engine_(engine), opt_(std::move(options)), testing_(std::move(testing)) {}

Side::~Side() = default;

// ---------------------------------------------------------------------------
// Local devices.

void Side::RefreshLocal(bool force) {
  std::vector<devices::LocalDevice> prev;
  {
    base::MutexLock lk(mu_);
    if (!force && localAt_ && base::Clock::now() - *localAt_ < kLocalRefreshEvery) return;
    prev = local_;
  }
  // The sources are asked without the lock: a helper listing its drivers
  // can take a while.
  std::vector<devices::LocalDevice> list;
  std::string err;
  if (opt_.Devices) {
    auto got = opt_.Devices->ListOBD();
    if (got) {
      list = std::move(*got);
    } else {
      err = "No se pudo leer la lista de esc\xc3\xa1neres: " + got.error().Text();
      keepMode(list, prev, "obd");
    }
  }
  if (opt_.USB && opt_.USB->Status().ShareReady) {
    auto got = opt_.USB->ListUSB();
    if (got) {
      list.insert(list.end(), got->begin(), got->end());
    } else {
      if (err.empty()) err = "No se pudo leer la lista de aparatos USB: " + got.error().Text();
      keepMode(list, prev, "usb");
    }
  }
  if (opt_.Screen) list.push_back(devices::screenDevice());
  std::stable_sort(
      list.begin(), list.end(),
      [](const devices::LocalDevice& a, const devices::LocalDevice& b) { return a.Mode < b.Mode; });
  base::MutexLock lk(mu_);
  local_ = std::move(list);
  localAt_ = base::Clock::now();
  localErr_ = std::move(err);
}

std::optional<devices::LocalDevice> Side::findLocal(const std::string& id) {
  base::MutexLock lk(mu_);
  for (const auto& d : local_) {
    if (d.ID == id) return d;
  }
  return std::nullopt;
}

base::Status Side::SetShared(const std::string& id, bool on) {
  RefreshLocal(false);
  auto dev = findLocal(id);
  if (!dev) return base::Failf("Ese aparato ya no est\xc3\xa1 conectado a esta computadora.");
  if (on && dev->Mode == "usb") {
    if (!opt_.USB) return base::Failf("USB compartido funciona en Windows.");
    if (auto st = opt_.USB->Prepare(dev->Local); !st) return st;
  }
  engine_.UpdatePrefs([&](host::prefs& p) {
    if (on) {
      p.Shared[id] = true;
    } else {
      p.Shared.erase(id);
    }
  });
  auto running = Session(id);
  if (!on && running) running->stop("El taller dej\xc3\xb3 de compartir el aparato.");
  // The portal learns the change now rather than at the next loop pass.
  startTick();
  return {};
}

// ---------------------------------------------------------------------------
// The station.

void Side::RestartLoop(bool run) {
  std::uint64_t gen;
  {
    base::MutexLock lk(mu_);
    gen = ++loopGen_;
  }
  // Raising the generation above already ends any older loop.
  if (!run) return;
  if (auto st = engine_.Spawn([this, gen] { stationLoop(gen); }); !st) {
    engine_.Logf("vantrel: station loop: {}", st.error());
  }
}

bool Side::alive(std::uint64_t generation) {
  base::MutexLock lk(mu_);
  return generation == loopGen_ && !engine_.Context()->IsDone();
}

void Side::stationLoop(std::uint64_t generation) {
  const auto pause =
      testing_.StationInterval > base::Duration::zero() ? testing_.StationInterval : kDefaultStationInterval;
  while (alive(generation)) {
    Tick();
    if (!base::Sleep(engine_.Context(), pause)) return;
  }
}

void Side::startTick() {
  if (auto st = engine_.Spawn([this] { Tick(); }); !st) engine_.Logf("vantrel: station tick: {}", st.error());
}

void Side::Tick() {
  base::MutexLock tick(tickMu_);
  {
    base::MutexLock lk(mu_);
    // Close withdraws the station; a later tick must not announce it again.
    if (closing_ || engine_.Context()->IsDone()) return;
  }
  RefreshLocal(false);
  const std::string s = engine_.Session();
  const host::prefs p = engine_.Prefs();
  if (s.empty() || p.Role != "taller") return;
  std::vector<portal::LinkDevice> offered;
  bool wasAnnounced;
  {
    base::MutexLock lk(mu_);
    for (const auto& d : local_) {
      if (!host::isShared(p, d.ID)) continue;
      offered.push_back({d.ID, d.Name, d.Mode, sessions_.contains(d.ID)});
    }
    wasAnnounced = announced_;
  }
  if (offered.empty()) {
    withdraw(s, wasAnnounced);
    return;
  }
  auto got = engine_.Portal().LinkStation(s, engine_.PublicKey(), opt_.StationName, offered);
  if (!got) {
    if (base::Is(got.error(), portal::ErrSessionExpired)) {
      engine_.SessionExpired();
      return;
    }
    base::MutexLock lk(mu_);
    stationErr_ = "No hay conexi\xc3\xb3n con el portal: " + got.error().Text();
    return;
  }
  std::vector<std::string> queued;
  {
    base::MutexLock lk(mu_);
    announced_ = true;
    stationErr_.clear();
    std::set<std::string> listed;
    for (const auto& r : got->requests) {
      listed.insert(r.id);
      if (pending_.contains(r.id)) continue;
      pending_.emplace(r.id, r);
      // The screen is never handed over without the shop user's click.
      if (p.AutoAccept && r.mode != "screen") queued.push_back(r.id);
    }
    std::erase_if(pending_, [&](const auto& kv) { return !listed.contains(kv.first); });
    if (!got->relay_host.empty()) relayHost_ = got->relay_host;
  }
  for (const auto& id : queued) {
    auto st = engine_.Spawn([this, id] {
      if (auto a = Answer(id, true); !a) engine_.Logf("vantrel: automatic answer: {}", a.error());
    });
    if (!st) engine_.Logf("vantrel: automatic answer: {}", st.error());
  }
}

void Side::withdraw(const std::string& sid, bool wasAnnounced) {
  if (!wasAnnounced || sid.empty()) return;
  // Still announced after a failed stop: the next tick tries again.
  if (!engine_.Portal().LinkStop(sid, engine_.PublicKey())) return;
  base::MutexLock lk(mu_);
  announced_ = false;
  pending_.clear();
  stationErr_.clear();
}

base::Status Side::Answer(const std::string& id, bool accept) {
  portal::LinkRequest req;
  {
    base::MutexLock lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end() || answered_.contains(id))
      return base::Failf("Esa solicitud ya no est\xc3\xa1.");
    answered_.insert(id);
    req = it->second;
  }
  const std::string s = engine_.Session();
  auto dev = findLocal(req.device);
  bool yes = false;
  if (accept && dev) {
    const bool shared = host::isShared(engine_.Prefs(), dev->ID);
    base::MutexLock lk(mu_);
    yes = shared && !sessions_.contains(dev->ID);
  }
  // A refusal of a busy or unshared device is still a successful answer.
  if (auto st = engine_.Portal().LinkAnswer(s, id, engine_.PublicKey(), yes); !st) {
    {
      base::MutexLock lk(mu_);
      answered_.erase(id);
    }
    if (base::Is(st.error(), portal::ErrSessionExpired)) engine_.SessionExpired();
    return st;
  }
  {
    base::MutexLock lk(mu_);
    pending_.erase(id);
  }
  if (!yes) return {};
  auto peer = securechan::DecodePublicKey(req.tech_pubkey);
  if (!peer) return base::Fail(peer.error());
  auto sess = std::make_shared<shopSession>(SessionDeps(dev->ID), req.id, *dev, req.tech_name, req.room,
                                            base::Bytes(peer->begin(), peer->end()),
                                            std::chrono::system_clock::now());
  bool taken;
  {
    base::MutexLock lk(mu_);
    // Two acceptances for one device may have been decided side by side:
    // the device keeps the first session, the other one ends at once (and
    // the portal hears of its end).
    taken = closing_ || sessions_.contains(dev->ID);
    if (!taken) {
      sessions_[dev->ID] = sess;
      lostAt_.erase(dev->ID);
    }
  }
  if (taken) {
    sess->abandon();
    return {};
  }
  if (auto st = engine_.Spawn([sess] { sess->run(); }); !st) {
    engine_.Logf("vantrel: session: {}", st.error());
    sess->abandon();
    return {};
  }
  startTick();
  return {};
}

void Side::Kick(const std::string& id) {
  if (auto s = Session(id)) s->stop("El taller termin\xc3\xb3 la conexi\xc3\xb3n.");
}

void Side::ended(shopSession* s, const std::string& vin, bool lost) {
  {
    base::MutexLock lk(mu_);
    // A newer session on the same device is left alone.
    if (auto it = sessions_.find(s->device().ID); it != sessions_.end() && it->second.get() == s) {
      sessions_.erase(it);
      if (lost) lostAt_[s->device().ID] = base::Clock::now();
    }
  }
  if (const std::string sid = engine_.Session(); !sid.empty()) {
    (void)engine_.Portal().LinkEnd(sid, s->requestID(), vin);
  }
  // The portal soon lists the device as free again.
  startTick();
}

// ---------------------------------------------------------------------------
// Sessions, locks and views.

std::shared_ptr<shopSession> Side::Session(const std::string& id) {
  base::MutexLock lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

sessionDeps Side::SessionDeps(const std::string& id) {
  return sessionDeps{
      .engine = engine_,
      .opt = opt_,
      .testing = testing_,
      .relayAddr =
          [this] {
            std::string host;
            {
              base::MutexLock lk(mu_);
              host = relayHost_;
            }
            return engine_.RelayAddr(host);
          },
      .lock = DeviceLock(id),
      .ended = [this](shopSession* s, const std::string& vin, bool lost) { ended(s, vin, lost); },
  };
}

std::shared_ptr<deviceLock> Side::DeviceLock(const std::string& id) {
  base::MutexLock lk(mu_);
  auto& l = devLocks_[id];
  if (!l) l = std::make_shared<deviceLock>();
  return l;
}

bool Side::Busy() {
  base::MutexLock lk(mu_);
  return !sessions_.empty();
}

void Side::stopSessions(const std::string& reason) {
  std::vector<std::shared_ptr<shopSession>> all;
  {
    base::MutexLock lk(mu_);
    for (const auto& [id, s] : sessions_) all.push_back(s);
  }
  // Side by side: each stop may wait up to 3 s for its technician's
  // answer to the goodbye.
  {
    std::vector<std::jthread> stops;
    for (auto& s : all) {
      try {
        stops.emplace_back([&s, &reason] { s->stop(reason); });
      } catch (const std::system_error&) {
        s->stop(reason);
      }
    }
  }
  for (auto& s : all) s->ended().Wait();
}

void Side::StopAll(const std::string& reason, const std::string& sid) {
  bool wasAnnounced;
  {
    base::MutexLock lk(mu_);
    wasAnnounced = announced_;
    announced_ = false;
    pending_.clear();
  }
  stopSessions(reason);
  if (wasAnnounced && !sid.empty()) (void)engine_.Portal().LinkStop(sid, engine_.PublicKey());
}

void Side::Closing() {
  base::MutexLock lk(mu_);
  closing_ = true;
}

void Side::Close() {
  Closing();
  // Each session says goodbye, closes its link and tells the portal; Close
  // waits for all of them.
  stopSessions("");
  bool wasAnnounced;
  {
    // A tick in flight ends first, so that it cannot announce the station
    // again after the stop below.
    base::MutexLock tick(tickMu_);
    base::MutexLock lk(mu_);
    wasAnnounced = announced_;
    announced_ = false;
  }
  const std::string sid = engine_.Session();
  if (wasAnnounced && !sid.empty()) (void)engine_.Portal().LinkStop(sid, engine_.PublicKey());
}

View Side::Views(const host::prefs& p) {
  const auto now = base::Clock::now();
  View v;
  base::MutexLock lk(mu_);
  for (const auto& d : local_) {
    localView lv{d.ID, d.Name, d.Mode, d.Detail};
    lv.shared = host::isShared(p, d.ID);
    if (auto it = sessions_.find(d.ID); it != sessions_.end()) {
      const auto& sess = it->second;
      lv.busy = true;
      lv.user = sess->techName();
      lv.rttMs = host::RoundUpMs(std::chrono::duration<double, std::milli>(sess->rttNow()).count());
      if (auto at = sess->lastPing()) {
        lv.pingAgeMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - *at).count();
      }
      lv.since =
          std::chrono::duration_cast<std::chrono::milliseconds>(sess->since().time_since_epoch()).count();
      auto live = sess->liveInfo(now);
      lv.driver = live.driver;
      lv.notice = std::move(live.notice);
    } else if (auto lost = lostAt_.find(d.ID); lost != lostAt_.end() && now - lost->second < kLostShownFor) {
      lv.notice = kTechLost;
    }
    v.local.push_back(std::move(lv));
  }
  v.localErr = localErr_;
  for (const auto& [id, r] : pending_) {
    if (answered_.contains(id)) continue;
    v.requests.push_back({r.id, r.tech_name, r.device_name, r.mode});
  }
  v.stationErr = stationErr_;
  v.announced = announced_;
  v.relayHost = relayHost_;
  return v;
}

}  // namespace vantrel::shop
