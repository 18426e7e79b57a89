// The station: on a shop computer the engine tells the portal which local
// devices it shares and whether each is in use, collects the link requests
// technicians send for them and answers them (by the user's click, or
// automatically for the shop's own technicians), and ends sessions on the
// user's request.
//
// Ticks come from the loop, from acceptances, from finished sessions and
// from sharing changes; `tickMu` runs them one after another. It is taken
// before the engine lock and never while holding it; portal calls are made
// holding only `tickMu`.
#include <system_error>
#include <thread>

#include "app/app.h"
#include "app/shop_session.h"
#include "securechan/identity.h"

namespace vantrel::app {

namespace {
constexpr base::Duration kDefaultStationInterval = std::chrono::seconds(3);
}  // namespace

void App::stationLoop(std::uint64_t generation) {
  const auto pause =
      opt.StationInterval > base::Duration::zero() ? opt.StationInterval : kDefaultStationInterval;
  while (alive(generation)) {
    stationTick();
    if (!base::Sleep(ctx, pause)) return;
  }
}

void App::startTick() {
  if (auto st = spawn([this] { stationTick(); }); !st) logf("vantrel: station tick: {}", st.error());
}

void App::stationTick() {
  std::lock_guard tick(tickMu);
  {
    std::lock_guard lk(mu);
    // Close withdraws the station; a later tick must not announce it again.
    if (closing || ctx->IsDone()) return;
  }
  refreshLocal(false);
  std::string s;
  std::vector<portal::LinkDevice> offered;
  bool wasAnnounced;
  bool autoAccept;
  {
    std::lock_guard lk(mu);
    if (sid.empty() || prefs_.Role != "taller") return;
    s = sid;
    for (const auto& d : local) {
      if (!isSharedLocked(d.ID)) continue;
      offered.push_back({d.ID, d.Name, d.Mode, sessions.contains(d.ID)});
    }
    wasAnnounced = announced;
    autoAccept = prefs_.AutoAccept;
  }
  if (offered.empty()) {
    if (!wasAnnounced) return;
    // A failed stop is tried again on the next tick.
    if (opt.Portal->LinkStop(s, pub)) {
      std::lock_guard lk(mu);
      announced = false;
      pending.clear();
      stationErr.clear();
    }
    return;
  }
  auto got = opt.Portal->LinkStation(s, pub, opt.StationName, offered);
  if (!got) {
    if (base::Is(got.error(), portal::ErrSessionExpired)) {
      signedOut();
      return;
    }
    std::lock_guard lk(mu);
    stationErr = "No hay conexi\xc3\xb3n con el portal: " + got.error().Text();
    return;
  }
  std::vector<std::string> queued;
  {
    std::lock_guard lk(mu);
    announced = true;
    stationErr.clear();
    std::set<std::string> listed;
    for (const auto& r : got->requests) {
      listed.insert(r.id);
      if (pending.contains(r.id)) continue;
      pending.emplace(r.id, r);
      // The screen is never handed over without the shop user's click.
      if (autoAccept && r.mode != "screen") queued.push_back(r.id);
    }
    std::erase_if(pending, [&](const auto& kv) { return !listed.contains(kv.first); });
    if (!got->relay_host.empty()) relayHost = got->relay_host;
  }
  for (const auto& id : queued) {
    auto st = spawn([this, id] {
      if (auto a = answer(id, true); !a) logf("vantrel: automatic answer: {}", a.error());
    });
    if (!st) logf("vantrel: automatic answer: {}", st.error());
  }
}

base::Status App::answer(const std::string& id, bool accept) {
  portal::LinkRequest req;
  std::string s;
  {
    std::lock_guard lk(mu);
    auto it = pending.find(id);
    if (it == pending.end() || answered.contains(id)) return base::Failf("Esa solicitud ya no est\xc3\xa1.");
    answered.insert(id);
    req = it->second;
    s = sid;
  }
  auto dev = findLocal(req.device);
  bool yes = false;
  if (accept && dev) {
    std::lock_guard lk(mu);
    yes = isSharedLocked(dev->ID) && !sessions.contains(dev->ID);
  }
  // A refusal of a busy or unshared device is still a successful answer.
  if (auto st = opt.Portal->LinkAnswer(s, id, pub, yes); !st) {
    {
      std::lock_guard lk(mu);
      answered.erase(id);
    }
    if (base::Is(st.error(), portal::ErrSessionExpired)) signedOut();
    return st;
  }
  {
    std::lock_guard lk(mu);
    pending.erase(id);
  }
  if (!yes) return {};
  auto peer = securechan::DecodePublicKey(req.tech_pubkey);
  if (!peer) return base::Fail(peer.error());
  auto sess = std::make_shared<shopSession>(this, req.id, *dev, req.tech_name, req.room,
                                            base::Bytes(peer->begin(), peer->end()),
                                            std::chrono::system_clock::now());
  bool taken;
  {
    std::lock_guard lk(mu);
    // Two acceptances for one device may have been decided side by side:
    // the device keeps the first session, the other one ends at once (and
    // the portal hears of its end).
    taken = closing || sessions.contains(dev->ID);
    if (!taken) sessions[dev->ID] = sess;
  }
  if (taken) {
    sess->abandon();
    return {};
  }
  if (auto st = spawn([sess] { sess->run(); }); !st) {
    logf("vantrel: session: {}", st.error());
    sess->abandon();
    return {};
  }
  startTick();
  return {};
}

void App::kick(const std::string& id) {
  std::shared_ptr<shopSession> s;
  {
    std::lock_guard lk(mu);
    if (auto it = sessions.find(id); it != sessions.end()) s = it->second;
  }
  if (s) s->stop("El taller termin\xc3\xb3 la conexi\xc3\xb3n.");
}

std::shared_ptr<deviceLock> App::devLock(const std::string& id) {
  std::lock_guard lk(mu);
  auto& l = devLocks[id];
  if (!l) l = std::make_shared<deviceLock>();
  return l;
}

void App::stopSessions(const std::string& reason) {
  std::vector<std::shared_ptr<shopSession>> all;
  {
    std::lock_guard lk(mu);
    for (const auto& [id, s] : sessions) all.push_back(s);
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

}  // namespace vantrel::app
