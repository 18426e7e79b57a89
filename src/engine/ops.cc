// The engine operations behind the local API's action routes.
#include "base/strings.h"
#include "engine/app.h"
#include "net/http_client.h"

namespace vantrel::engine {

base::Status App::login(const std::string& email, const std::string& password) {
  if (email.empty() || password.empty()) return base::Failf("Escribe tu correo y tu contraseña.");
  auto s = opt.Portal->Login(email, password);
  if (!s) {
    if (base::Is(s.error(), net::ErrTransport)) {
      Logf("vantrel: login: {}", s.error());
      return base::Failf("No hay conexión con el portal. Revisa el internet.");
    }
    return base::Fail(s.error());
  }
  auto who = opt.Portal->WhoAmI(*s);
  if (!who) return base::Fail(who.error());
  {
    base::MutexLock lk(mu);
    sid = *s;
    me = *who;
    notice.clear();
    prefs_.Email = email;
    savePrefsLocked();
  }
  saveSession(*s);
  startLoops();
  return {};
}

void App::logout() {
  std::string s;
  {
    base::MutexLock lk(mu);
    s = sid;
  }
  stopEverything();
  // The portal's answer does not matter: signing out works offline too.
  if (!s.empty()) (void)opt.Portal->Logout(s);
  {
    base::MutexLock lk(mu);
    sid.clear();
    me.reset();
  }
  clearSession();
  startLoops();
}

void App::stopEverything() {
  const std::string s = Session();
  tech_->StopAll();
  shop_->StopAll("Se cerr\xc3\xb3 la sesi\xc3\xb3n en el taller.", s);
}

base::Status App::setRole(const std::string& role) {
  if (role != "taller" && role != "tecnico") return base::Failf("Elige taller o técnico.");
  {
    base::MutexLock lk(mu);
    if (prefs_.Role == role) return {};
  }
  stopEverything();
  {
    base::MutexLock lk(mu);
    prefs_.Role = role;
    savePrefsLocked();
  }
  startLoops();
  return {};
}

void App::setAutoAccept(bool on) {
  base::MutexLock lk(mu);
  prefs_.AutoAccept = on;
  savePrefsLocked();
}

void App::setLastMode(const std::string& mode) {
  if (mode != "obd" && mode != "usb" && mode != "screen") return;
  base::MutexLock lk(mu);
  prefs_.LastMode = mode;
  savePrefsLocked();
}

base::Status App::installJ2534() {
  if (!opt.J2534Install) return base::Failf("El escáner virtual se instala en la computadora con Windows.");
  return opt.J2534Install();
}

base::Result<std::vector<portal::HistoryEntry>> App::history() {
  std::string s;
  {
    base::MutexLock lk(mu);
    s = sid;
  }
  if (s.empty()) return std::vector<portal::HistoryEntry>{};
  auto got = opt.Portal->LinkHistory(s);
  if (!got && base::Is(got.error(), portal::ErrSessionExpired)) signedOut();
  return got;
}

base::Status App::installUSB(const std::string& side) {
  if (!opt.USB) return base::Failf("USB compartido funciona en Windows.");
  if (side != "share" && side != "connect") return base::Failf("lado no válido");
  return opt.USB->Install(side);
}

std::string App::relayAddr(const std::string& host) const {
  if (!opt.Relay.empty()) return opt.Relay;
  std::string h = host.empty() ? std::string(kDefaultRelayHost) : host;
  if (h.find("://") != std::string::npos) return h;
  return "wss://" + h;
}

bool App::Busy() { return shop_->Busy() || tech_->Busy(); }

void App::dismiss() {
  {
    base::MutexLock lk(mu);
    notice.clear();
  }
  // Technician side: connections that ended or failed are dropped.
  tech_->Dismiss();
}

}  // namespace vantrel::engine
