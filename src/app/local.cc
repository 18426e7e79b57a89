// The engine's local devices: the list its sources give (scan tools, USB
// devices, the screen), the "Compartir" switch, and whether anybody is
// connected.
#include <algorithm>

#include "app/app.h"
#include "app/shop_session.h"

namespace vantrel::app {

namespace {

constexpr base::Duration kLocalRefreshEvery = std::chrono::seconds(5);

// Carries over the previous devices of one mode when their source fails, so a passing error does
// not make them vanish from the list and from findLocal.
void keepMode(std::vector<LocalDevice>& out, const std::vector<LocalDevice>& prev, std::string_view mode) {
  for (const auto& d : prev) {
    if (d.Mode == mode) out.push_back(d);
  }
}

}  // namespace

// Copies the old list under mu, asks the sources unlocked, then publishes under mu again; when two
// calls overlap, the last to publish wins.
void App::refreshLocal(bool force) {
  std::vector<LocalDevice> prev;
  {
    std::lock_guard lk(mu);
    // localAt is unset until a refresh has finished, so the first call asks the sources; after
    // that a list 3 s old is reused and one 6 s old is not.
    if (!force && localAt && base::Clock::now() - *localAt < kLocalRefreshEvery) return;
    prev = local;
  }
  // The sources are asked without the lock: a helper listing its drivers
  // can take a while.
  std::vector<LocalDevice> list;
  std::string err;
  if (opt.Devices) {
    auto got = opt.Devices->ListOBD();
    if (got) {
      list = std::move(*got);
    } else {
      err = "No se pudo leer la lista de esc\xc3\xa1neres: " + got.error().Text();
      keepMode(list, prev, "obd");
    }
  }
  if (opt.USB && opt.USB->Status().ShareReady) {
    auto got = opt.USB->ListUSB();
    if (got) {
      list.insert(list.end(), got->begin(), got->end());
    } else {
      if (err.empty()) err = "No se pudo leer la lista de aparatos USB: " + got.error().Text();
      keepMode(list, prev, "usb");
    }
  }
  if (opt.Screen) list.push_back(screenDevice());
  // As text, "obd" < "screen" < "usb", so the screen, appended last, lands before the USB devices;
  // the stable sort keeps each source's own order.
  std::stable_sort(list.begin(), list.end(),
                   [](const LocalDevice& a, const LocalDevice& b) { return a.Mode < b.Mode; });
  std::lock_guard lk(mu);
  local = std::move(list);
  // Set even after a failure, so a failing source is asked again after 5 s, not on every unforced
  // call.
  localAt = base::Clock::now();
  localErr = std::move(err);
}

std::optional<LocalDevice> App::findLocal(const std::string& id) {
  std::lock_guard lk(mu);
  for (const auto& d : local) {
    if (d.ID == id) return d;
  }
  return std::nullopt;
}

base::Status App::setShared(const std::string& id, bool on) {
  refreshLocal(false);
  auto dev = findLocal(id);
  if (!dev) return base::Failf("Ese aparato ya no est\xc3\xa1 conectado a esta computadora.");
  // Comes before the switch is stored, so a failed Prepare leaves the setting as it was.
  if (on && dev->Mode == "usb") {
    if (!opt.USB) return base::Failf("USB compartido funciona en Windows.");
    if (auto st = opt.USB->Prepare(dev->Local); !st) return st;
  }
  // Looked up under mu but stopped after its release; the shared_ptr keeps the session alive in
  // between.
  std::shared_ptr<shopSession> running;
  {
    std::lock_guard lk(mu);
    if (on) {
      prefs_.Shared[id] = true;
    } else {
      prefs_.Shared.erase(id);
    }
    savePrefsLocked();
    if (auto it = sessions.find(id); it != sessions.end()) running = it->second;
  }
  if (!on && running) running->stop("El taller dej\xc3\xb3 de compartir el aparato.");
  // The portal learns the change now rather than at the next loop pass.
  startTick();
  return {};
}

bool App::Busy() {
  std::lock_guard lk(mu);
  return !sessions.empty() || techBusyLocked();
}

bool App::isShared(const std::string& id) {
  std::lock_guard lk(mu);
  return isSharedLocked(id);
}

// The caller holds mu. A missing id counts as not shared, which is why switching off can simply
// erase it.
bool App::isSharedLocked(const std::string& id) const {
  auto it = prefs_.Shared.find(id);
  return it != prefs_.Shared.end() && it->second;
}

}  // namespace vantrel::app
