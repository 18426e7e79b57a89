/*
 * Serves a JSON API through which workshop accounts announce computers and the devices they share,
 * and technicians ask for, follow and end links to those devices. Serve picks the route, finds the
 * user behind the session cookie where one is needed, and runs a handler that works on in-memory
 * state under one mutex. A handler that changes state also takes a copy of it, which is turned
 * into the state file after that mutex is released and before the answer goes out. Expiry and
 * online state are worked out from the clock as requests come in, so no timer runs.
 */
#include "devportal.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "users.h"

namespace vantrel::devportal {

Portal::~Portal() = default;

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr char kSignIn[] = "Inicia sesión.";

// A device as its station last announced it. `busy` is the station's own report; links accepted
// through the portal are tracked in the requests instead.
struct Device {
  std::string id, name, mode;
  bool busy = false;
};

// `online` alone does not make a station reachable: it stays true when a computer just goes
// silent, so OnlineLocked also looks at the age of `last_seen`.
struct Station {
  std::string pubkey, shop, name, owner;  // owner: e-mail of the user who announced it
  std::vector<Device> devices;
  std::int64_t last_seen = 0;
  bool online = false;
};

// One technician's wish to use one device. The status leaves "waiting" once, for accepted,
// rejected, expired or cancelled, and only "accepted" moves on, to "ended". The device's name and
// mode are copied in, so they survive the station announcing a different list later.
struct Request {
  std::string id, station, device, device_name, mode;
  std::string tech_email, tech_name, tech_pubkey, room;
  std::string status;  // waiting, accepted, rejected, expired, cancelled, ended
  std::int64_t created = 0;
  // Stays 0 unless the station accepts or rejects through LinkAnswer; expiry and cancelling do not
  // set it.
  std::int64_t answered = 0;
};

// The history entry of an accepted request, tied to it by `request`. `device` holds the device's
// name, not its id, and an empty `ended` means the link is still open.
struct Session {
  std::string request, shop, station, tech_email, tech_name, mode, device, vin;
  std::int64_t started = 0;
  std::optional<std::int64_t> ended;
};

// What a route answers: the status, the JSON body, the session cookie to
// set (Set-Cookie value; empty: none), and the generation of the state the
// route changed, which must be on disk before the answer goes out (0: none).
struct Answer {
  int status = 200;
  ojson body;
  std::string cookie;
  std::uint64_t save = 0;
};

// Leaves `save` at 0, so a route that changed something has to set it from SnapshotLocked itself,
// or the change waits for the next save.
Answer Ok(ojson body) { return Answer{200, std::move(body)}; }
// A refusal: the status and the text that reaches the user.
Answer Refuse(int status, std::string text) { return Answer{status, ojson{{"error", std::move(text)}}}; }

// Exactly 64 lowercase hex digits, which is 32 bytes. Upper case is refused, so a key has a single
// spelling and can serve as a map key by plain comparison.
bool IsHexKey(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A missing member and one of the wrong type both come back as an empty string, so callers need a
// single emptiness check and never meet a JSON type exception.
std::string Str(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Anything but a literal true counts as false. LinkAnswer does not use this, because there a
// missing value must be an error and not a "no".
bool Bool(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

void Send(net::HttpResponseWriter& w, const Answer& a) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  // The answers depend on who is signed in and on the current moment, so no cache may keep them.
  w.Headers().Set("Cache-Control", "no-store");
  if (!a.cookie.empty()) w.Headers().Add("Set-Cookie", a.cookie);
  w.WriteHeader(a.status);
  (void)w.Write(a.body.dump() + "\n");
}

// The whole state as the state file holds it.
struct Snapshot {
  std::uint64_t gen = 0;
  std::map<std::string, std::string> sessions;
  std::map<std::string, Station> stations;
  std::vector<Request> requests;
  std::vector<Session> history;
};

// Methods ending in Locked expect the caller to hold mu_. It is not recursive, so calling a method
// that takes mu_ itself from inside one of them would deadlock.
class PortalImpl final : public Portal {
 public:
  explicit PortalImpl(Options opt) : opt_(std::move(opt)) {
    // Clock and file writer can be supplied through the options; the defaults are wall-clock
    // milliseconds and an atomic replace. Wall-clock time is needed because timestamps are saved
    // and compared again after a restart.
    if (!opt_.now_ms) {
      opt_.now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      };
    }
    if (!opt_.write_state) {
      opt_.write_state = [](const std::filesystem::path& path, std::string_view text) {
        // Mode 0600 keeps the file to its owner: it lists e-mail addresses and session hashes.
        return base::AtomicWriteFile(path, text, 0600);
      };
    }
  }

  // Users come first and are required; without a state file path the portal runs from memory
  // alone. Called once by New, before any handler exists.
  base::Status Start() {
    std::lock_guard lk(mu_);
    if (auto st = ReloadUsersLocked(true); !st) return st;
    if (!opt_.state_file.empty()) {
      if (auto st = LoadStateLocked(); !st) return st;
    }
    return {};
  }

  net::HttpHandler Handler() override {
    // The lambda keeps `this`, so the portal must outlive the handler. The order matters: Serve
    // has let go of mu_ by the time Persist takes write_mu_ and then mu_, and the client hears
    // nothing until the save has been attempted.
    return [this](net::HttpRequest& req, net::HttpResponseWriter& w) {
      Answer a = Serve(req, w);
      Persist(a.save);
      Send(w, a);
    };
  }

 private:
  // ---- users and sessions ----

  base::Status ReloadUsersLocked(bool first) {
    // The time is read before the contents. If the file is replaced between the two steps, the
    // older time is remembered, the next call sees a difference and loads again; the other way
    // round that edit could be missed.
    std::error_code ec;
    auto mtime = std::filesystem::last_write_time(opt_.users_file, ec);
    // An unchanged modification time skips the parse, so this is cheap enough to run on each
    // signed-in request. A failed stat falls through to the load, which then reports the problem.
    if (!first && !ec && users_mtime_ && *users_mtime_ == mtime) return {};
    auto users = LoadUsers(opt_.users_file);
    if (!users) {
      // At start a bad users file is fatal. Later the previous list stays in use, and since the
      // remembered time is not updated, each following call tries again until the file loads.
      if (first) return base::Fail(users.error());
      base::Logf("devportal: {}", users.error());
      return {};
    }
    users_ = std::move(*users);
    if (!ec) users_mtime_ = mtime;
    return {};
  }

  // The pointer leads into users_ and dies with the next successful reload, so callers reload
  // first, then look up, and copy the user before releasing the lock.
  const User* FindUserLocked(std::string_view email) {
    for (const auto& u : users_) {
      if (SameEmail(u.email, email)) return &u;
    }
    return nullptr;
  }

  // The user behind the request's "sid" cookie, or nullopt.
  std::optional<User> AuthedLocked(const net::HttpRequest& req) {
    auto sid = req.Cookie("sid");
    if (!sid || sid->empty()) return std::nullopt;
    // Sessions are keyed by the hash of the cookie value, so the value itself is not in memory
    // tables or in the state file. The lookup also comes before the reload, so an unknown cookie
    // does not touch the users file.
    auto it = sessions_.find(Sha256Hex(*sid));
    if (it == sessions_.end()) return std::nullopt;
    (void)ReloadUsersLocked(false);
    const User* u = FindUserLocked(it->second);
    if (!u) return std::nullopt;  // the user was removed from the file
    return *u;
  }

  static ojson MeJson(const User& u) { return ojson{{"email", u.email}, {"name", u.name}, {"role", u.role}}; }

  // Technicians can belong to several shops, hence the search. For workshop accounts the routes
  // look only at shops.front(), which requires a non-empty list.
  bool InShop(const User& u, std::string_view shop) const {
    return std::find(u.shops.begin(), u.shops.end(), shop) != u.shops.end();
  }

  // ---- life cycle of stations and requests ----

  // Expiry follows from the clock alone, so it is saved with the next
  // change (and done again after a restart) rather than written by itself.
  void SweepLocked(std::int64_t now) {
    // Called under the lock before request statuses are read. With a timeout of 60000 ms, a
    // request made at 1000 still waits at 60999 and is expired at 61000. Only "waiting" is
    // touched, so an accepted link does not time out here.
    for (auto& r : requests_) {
      if (r.status == "waiting" && now - r.created >= opt_.request_timeout.count()) r.status = "expired";
    }
  }

  // A station has to announce itself again before the timeout runs out. With 30000 ms and a last
  // call at 100000 it is online through 129999 and offline from 130000, even though its flag is
  // still set.
  bool OnlineLocked(const Station& s, std::int64_t now) const {
    return s.online && now - s.last_seen < opt_.station_timeout.count();
  }

  // The pointer leads into the vector and is valid only under the lock and until the next
  // push_back. Requests are never erased, so finished ones can still be found by id.
  Request* FindRequestLocked(std::string_view id) {
    for (auto& r : requests_) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }

  // Null for a request that was never accepted, since entries are added only on acceptance.
  Session* SessionOfLocked(std::string_view request) {
    for (auto& s : history_) {
      if (s.request == request) return &s;
    }
    return nullptr;
  }

  // A device is in use by someone other than `tech` when an accepted link on
  // it has not ended.
  bool TakenByOtherLocked(const std::string& station, const std::string& device,
                          std::string_view tech) const {
    // A technician's own accepted link does not count, so they can ask again for a device they
    // already hold, for example after losing the connection.
    return std::any_of(requests_.begin(), requests_.end(), [&](const Request& r) {
      return r.status == "accepted" && r.station == station && r.device == device &&
             !SameEmail(r.tech_email, tech);
    });
  }

  // Makes room for one more station of `shop`: at the limit, the shop's
  // station seen longest ago is forgotten when it is offline. False when
  // every one of them is online.
  bool RoomForStationLocked(const std::string& shop, std::int64_t now) {
    // Call this only for a key that is not in stations_ yet: a station announcing itself again
    // needs no room. Suppose the limit were 3, with A online, B offline since 100 and C offline
    // since 50: C is erased and the result is true. With all three online nothing is erased and
    // the result is false.
    std::map<std::string, Station>::iterator oldest = stations_.end();
    size_t count = 0;
    for (auto it = stations_.begin(); it != stations_.end(); ++it) {
      if (it->second.shop != shop) continue;
      ++count;
      if (OnlineLocked(it->second, now)) continue;
      if (oldest == stations_.end() || it->second.last_seen < oldest->second.last_seen) oldest = it;
    }
    if (count < kMaxStationsPerShop) return true;
    if (oldest == stations_.end()) return false;
    // Requests that name the erased station stay. Until it is announced again no workshop account
    // can answer or end them, but their technician still can end them.
    stations_.erase(oldest);
    return true;
  }

  // ---- routes ----

  Answer Serve(net::HttpRequest& req, net::HttpResponseWriter& w) {
    const std::string& path = req.path;
    const bool get = req.method == "GET", post = req.method == "POST";
    json body = json::object();
    if (post) {
      // With exceptions switched off, broken JSON gives a discarded value, which is not an object
      // and so gets the 400 below. An empty body counts as {}, which lets a logout be sent without
      // one. This runs before routing, so a malformed POST to an unknown path answers 400, not
      // 404.
      body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
      if (req.body_too_large || !body.is_object()) return Refuse(400, "Petición no válida.");
    }
    // These three are handled apart from the table because they must work without a signed-in
    // user.
    if (post && path == "/api/login") return Login(body);
    if (get && path == "/api/state") return State(req);
    if (post && path == "/api/logout") return Logout(req);

    struct Route {
      const char* method;
      const char* path;
      Answer (PortalImpl::*fn)(const User&, const net::HttpRequest&, const json&);
    };
    // Each handler here runs only for a signed-in user and takes mu_ itself. A new GET route must
    // also be added to the Allow expression below, or a 405 for it would name POST.
    static const Route routes[] = {
        {"POST", "/api/link/station", &PortalImpl::LinkStation},
        {"POST", "/api/link/stop", &PortalImpl::LinkStop},
        {"POST", "/api/link/answer", &PortalImpl::LinkAnswer},
        {"POST", "/api/link/end", &PortalImpl::LinkEnd},
        {"GET", "/api/link/devices", &PortalImpl::LinkDevices},
        {"GET", "/api/link/history", &PortalImpl::LinkHistory},
        {"POST", "/api/link/connect", &PortalImpl::LinkConnect},
        {"GET", "/api/link/request", &PortalImpl::LinkRequestStatus},
    };
    bool path_known = path == "/api/login" || path == "/api/state" || path == "/api/logout";
    for (const auto& r : routes) {
      if (path != r.path) continue;
      path_known = true;
      // Keeps looking, so one path could be listed under two methods; path_known then turns a miss
      // into 405 rather than 404.
      if (req.method != r.method) continue;
      std::optional<User> user;
      {
        // The user is copied out and the lock dropped before the handler is called, because the
        // handler locks mu_ again.
        std::lock_guard lk(mu_);
        user = AuthedLocked(req);
      }
      if (!user) return Refuse(403, kSignIn);
      return (this->*r.fn)(*user, req, body);
    }
    if (path_known) {
      w.Headers().Set("Allow", path == "/api/state" || path == "/api/link/devices" ||
                                       path == "/api/link/history" || path == "/api/link/request"
                                   ? "GET"
                                   : "POST");
      return Refuse(405, "Método no permitido.");
    }
    return Refuse(404, "no existe");
  }

  Answer Login(const json& body) {
    std::string email = Str(body, "email"), password = Str(body, "password");
    if (email.empty() || password.empty()) return Refuse(400, "Escribe tu correo y tu contraseña.");
    std::optional<User> user;
    {
      std::lock_guard lk(mu_);
      (void)ReloadUsersLocked(false);
      // Copied, because another request may reload users_ while the password is being checked
      // without the lock.
      if (const User* u = FindUserLocked(email)) user = *u;
    }
    // The slow hash runs outside the lock, and for unknown addresses too, so
    // that the answer time does not tell which addresses exist.
    bool ok = false;
    if (user) {
      ok = CheckPassword(user->password, password);
    } else {
      DummyCheck();
    }
    // One text for both an unknown address and a wrong password, so the answer does not tell them
    // apart either.
    if (!ok) return Refuse(401, "Correo o contraseña incorrectos.");
    auto fresh = RandomHex(32);
    if (!fresh) return Refuse(500, "El portal no pudo abrir la sesión.");
    const std::string sid = *fresh;
    Answer a = Ok(ojson{{"me", MeJson(*user)}});
    // HttpOnly hides the cookie from page scripts, and SameSite=Lax keeps it off cross-site POSTs.
    // There is no Max-Age, so the browser treats it as a session cookie.
    a.cookie = "sid=" + sid + "; Path=/; HttpOnly; SameSite=Lax";
    std::lock_guard lk(mu_);
    // Stores the address as the users file spells it, not as it was typed. A user may hold several
    // sessions at once, one per login.
    sessions_[Sha256Hex(sid)] = user->email;
    a.save = SnapshotLocked();
    return a;
  }

  Answer State(const net::HttpRequest& req) {
    std::optional<User> user;
    {
      std::lock_guard lk(mu_);
      user = AuthedLocked(req);
    }
    // Being signed out is a normal answer here, status 200 with a null `me`, so a page can ask who
    // is signed in without handling an error.
    if (!user) return Ok(ojson{{"me", nullptr}});
    return Ok(ojson{{"me", MeJson(*user)}, {"shops", user->shops}});
  }

  Answer Logout(const net::HttpRequest& req) {
    Answer a = Ok(ojson::object());
    // Max-Age=0 makes the browser drop the cookie; the path has to match the one set at login for
    // that to work. It is sent even when the session was unknown, and only a real removal causes a
    // save.
    a.cookie = "sid=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
    if (auto sid = req.Cookie("sid"); sid && !sid->empty()) {
      std::lock_guard lk(mu_);
      if (sessions_.erase(Sha256Hex(*sid)) > 0) a.save = SnapshotLocked();
    }
    return a;
  }

  // A station's user announces it with the devices it offers; the answer
  // lists the requests waiting for it.
  Answer LinkStation(const User& u, const net::HttpRequest&, const json& body) {
    if (u.role != "taller") return Refuse(403, "Esta cuenta no es de un taller.");
    std::string pubkey = Str(body, "pubkey");
    if (!IsHexKey(pubkey)) return Refuse(400, "La llave de la computadora no es válida.");
    std::vector<Device> devices;
    // A missing or null list means no devices and replaces whatever was announced before. The
    // whole body is checked before the lock is taken, so a refused announcement leaves the station
    // as it was.
    if (auto it = body.find("devices"); it != body.end() && !it->is_null()) {
      if (!it->is_array()) return Refuse(400, "Petición no válida.");
      if (it->size() > kMaxDevicesPerStation) {
        return Refuse(400,
                      fmt::format("Una computadora comparte a lo más {} aparatos.", kMaxDevicesPerStation));
      }
      for (const auto& d : *it) {
        if (!d.is_object()) return Refuse(400, "Petición no válida.");
        Device dev{Str(d, "id"), Str(d, "name"), Str(d, "mode"), Bool(d, "busy")};
        // The limits count bytes, not characters: in UTF-8 an "ñ" uses two. The id must not be
        // empty because LinkConnect finds the device by it.
        if (dev.id.empty() || dev.id.size() > kMaxIdBytes || dev.mode.size() > kMaxModeBytes) {
          return Refuse(400, "Petición no válida.");
        }
        if (dev.name.size() > kMaxNameBytes)
          return Refuse(400, "El nombre de un aparato es demasiado largo.");
        devices.push_back(std::move(dev));
      }
    }
    std::string name = Str(body, "name");
    if (name.size() > kMaxNameBytes) return Refuse(400, "El nombre de la computadora es demasiado largo.");
    std::lock_guard lk(mu_);
    const std::int64_t now = opt_.now_ms();
    SweepLocked(now);
    auto found = stations_.find(pubkey);
    // A key belongs to the shop that announced it first for as long as the station is remembered.
    // Another shop gets 409 and cannot take over the entry or see its requests.
    if (found != stations_.end() && found->second.shop != u.shops.front()) {
      return Refuse(409, "Esta computadora pertenece a otro taller.");
    }
    if (found == stations_.end()) {
      if (!RoomForStationLocked(u.shops.front(), now)) {
        return Refuse(409,
                      fmt::format("El taller ya tiene {} computadoras conectadas.", kMaxStationsPerShop));
      }
      found = stations_.emplace(pubkey, Station{}).first;
    }
    // From here on nothing can be refused. The announcement replaces name, owner and devices as a
    // whole, and the fresh last_seen keeps the station online for another timeout period.
    Station& s = found->second;
    s.pubkey = pubkey;
    s.shop = u.shops.front();
    s.name = name.empty() ? "Computadora del taller" : name;
    s.owner = u.email;
    s.devices = std::move(devices);
    s.last_seen = now;
    s.online = true;
    ojson list = ojson::array();
    // The sweep above has already marked overdue requests, so the station is not offered one that
    // has expired. Requests stay in this list on later announcements until their status changes.
    for (const auto& r : requests_) {
      if (r.station != pubkey || r.status != "waiting") continue;
      list.push_back(ojson{{"id", r.id},
                           {"device", r.device},
                           {"deviceName", r.device_name},
                           {"mode", r.mode},
                           {"techName", r.tech_name},
                           {"techPubkey", r.tech_pubkey},
                           {"room", r.room}});
    }
    Answer a = Ok(ojson{{"relayHost", opt_.relay}, {"requests", std::move(list)}});
    a.save = SnapshotLocked();
    return a;
  }

  Answer LinkStop(const User& u, const net::HttpRequest&, const json& body) {
    if (u.role != "taller") return Refuse(403, "Esta cuenta no es de un taller.");
    std::string pubkey = Str(body, "pubkey");
    std::lock_guard lk(mu_);
    auto it = stations_.find(pubkey);
    if (it == stations_.end()) return Ok(ojson{{"ok", true}});  // never announced: nothing to stop
    if (it->second.shop != u.shops.front()) return Refuse(403, "Esta computadora pertenece a otro taller.");
    // Only the flag changes. Devices and waiting requests are kept, so the next announcement picks
    // up from there; accepted links are not ended either.
    it->second.online = false;
    Answer a = Ok(ojson{{"ok", true}});
    a.save = SnapshotLocked();
    return a;
  }

  Answer LinkAnswer(const User& u, const net::HttpRequest&, const json& body) {
    if (u.role != "taller") return Refuse(403, "Esta cuenta no es de un taller.");
    auto accept_it = body.find("accept");
    // Demands a real boolean, so a request with the member missing is not silently taken as a
    // rejection.
    if (accept_it == body.end() || !accept_it->is_boolean()) return Refuse(400, "Petición no válida.");
    const bool accept = accept_it->get<bool>();
    std::string id = Str(body, "id"), pubkey = Str(body, "pubkey");
    std::lock_guard lk(mu_);
    const std::int64_t now = opt_.now_ms();
    SweepLocked(now);
    Request* r = FindRequestLocked(id);
    if (!r) return Refuse(404, "Esa solicitud no existe.");
    auto st = stations_.find(r->station);
    // The shop is checked through the station the request names, so a request whose station has
    // been forgotten is refused as well.
    if (st == stations_.end() || st->second.shop != u.shops.front()) {
      return Refuse(403, "Esa solicitud es de otro taller.");
    }
    if (r->station != pubkey) return Refuse(403, "Esa solicitud es para otra computadora.");
    // Covers a second answer as well as requests that expired or were withdrawn before the
    // workshop decided; the first outcome stands.
    if (r->status != "waiting") return Refuse(409, "Esa solicitud ya no está vigente.");
    r->answered = now;
    if (accept) {
      r->status = "accepted";
      // Filled by position, so the order must match Session's fields. Pushing to history_ does not
      // move requests_, so `r` stays valid for the answer below.
      history_.push_back(Session{r->id, st->second.shop, r->station, r->tech_email, r->tech_name, r->mode,
                                 r->device_name, "", now, std::nullopt});
    } else {
      r->status = "rejected";
    }
    Answer a = Ok(ojson{{"ok", true}, {"status", r->status}});
    a.save = SnapshotLocked();
    return a;
  }

  // Either side ends a link; a technician who gives up on a request that was
  // not answered yet takes it back.
  Answer LinkEnd(const User& u, const net::HttpRequest&, const json& body) {
    std::string id = Str(body, "id"), vin = Str(body, "vin");
    std::lock_guard lk(mu_);
    const std::int64_t now = opt_.now_ms();
    SweepLocked(now);
    Request* r = FindRequestLocked(id);
    if (!r) return Refuse(404, "Esa solicitud no existe.");
    auto st = stations_.find(r->station);
    const bool is_tech = SameEmail(r->tech_email, u.email);
    // If the station has been forgotten, only the technician still qualifies.
    const bool is_shop = u.role == "taller" && st != stations_.end() && st->second.shop == u.shops.front();
    if (!is_tech && !is_shop) return Refuse(403, "Esa solicitud no es tuya.");
    // Other statuses are left alone and reported back, so ending the same link twice gives the
    // same answer and no error.
    if (r->status == "waiting") {
      r->status = is_tech ? "cancelled" : "rejected";
    } else if (r->status == "accepted") {
      r->status = "ended";
    }
    if (Session* s = SessionOfLocked(r->id)) {
      // The first end time is kept on repeated calls, while a VIN can still be added or corrected
      // afterwards. An empty one never wipes a stored value.
      if (!s->ended) s->ended = now;
      if (!vin.empty()) s->vin = vin;
    }
    Answer a = Ok(ojson{{"ok", true}, {"status", r->status}});
    a.save = SnapshotLocked();
    return a;
  }

  Answer LinkDevices(const User& u, const net::HttpRequest&, const json&) {
    if (u.role != "tecnico") return Refuse(403, "Esta cuenta no es de un técnico.");
    std::lock_guard lk(mu_);
    const std::int64_t now = opt_.now_ms();
    SweepLocked(now);
    // Holds pointers into stations_, which is fine because the lock is kept until the JSON is
    // built. The key comes last in the sort, so two computers with the same shop and name still
    // have a fixed order.
    std::vector<const Station*> list;
    for (const auto& [key, s] : stations_) {
      if (OnlineLocked(s, now) && InShop(u, s.shop)) list.push_back(&s);
    }
    std::sort(list.begin(), list.end(), [](const Station* a, const Station* b) {
      return std::tie(a->shop, a->name, a->pubkey) < std::tie(b->shop, b->name, b->pubkey);
    });
    ojson out = ojson::array();
    for (const Station* s : list) {
      for (const auto& d : s->devices) {
        out.push_back(ojson{{"station", s->pubkey},
                            {"stationName", s->name},
                            {"shop", s->shop},
                            {"id", d.id},
                            {"name", d.name},
                            {"mode", d.mode},
                            {"busy", d.busy || TakenByOtherLocked(s->pubkey, d.id, u.email)}});
      }
    }
    return Ok(ojson{{"devices", std::move(out)}});
  }

  Answer LinkHistory(const User& u, const net::HttpRequest&, const json&) {
    std::lock_guard lk(mu_);
    ojson out = ojson::array();
    // Entries are appended as links start, so walking backwards lists the newest first.
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
      const Session& s = *it;
      // A workshop account sees the links of its first shop, whichever technician made them; other
      // accounts see just their own.
      bool mine = u.role == "taller" ? s.shop == u.shops.front() : SameEmail(s.tech_email, u.email);
      if (!mine) continue;
      out.push_back(ojson{{"id", s.request},
                          {"shop", s.shop},
                          {"techName", s.tech_name},
                          {"mode", s.mode},
                          {"device", s.device},
                          {"vin", s.vin},
                          {"startedAt", s.started},
                          {"endedAt", s.ended ? ojson(*s.ended) : ojson(nullptr)}});
    }
    return Ok(ojson{{"sessions", std::move(out)}});
  }

  Answer LinkConnect(const User& u, const net::HttpRequest&, const json& body) {
    if (u.role != "tecnico") return Refuse(403, "Esta cuenta no es de un técnico.");
    std::string station = Str(body, "station"), device = Str(body, "device"), pubkey = Str(body, "pubkey");
    if (!IsHexKey(pubkey)) return Refuse(400, "La llave de la computadora no es válida.");
    std::lock_guard lk(mu_);
    const std::int64_t now = opt_.now_ms();
    SweepLocked(now);
    auto st = stations_.find(station);
    // A station of a shop the technician does not belong to gets the same answer as one that does
    // not exist.
    if (st == stations_.end() || !InShop(u, st->second.shop))
      return Refuse(404, "Ese taller no está disponible.");
    if (!OnlineLocked(st->second, now)) return Refuse(409, "Ese taller no está conectado.");
    const auto& devs = st->second.devices;
    // `d` points into the station's device list and is read again further down, so the lock must
    // be held without a break until the request is filled in.
    auto d = std::find_if(devs.begin(), devs.end(), [&](const Device& x) { return x.id == device; });
    if (d == devs.end()) return Refuse(404, "Ese aparato ya no está compartido.");
    if (TakenByOtherLocked(station, device, u.email))
      return Refuse(409, "Otro técnico está usando ese aparato.");
    // A new request replaces this technician's unanswered one for the device.
    for (auto& r : requests_) {
      // Limited to waiting requests: an accepted link of the same technician on this device is
      // left running.
      if (r.status == "waiting" && r.station == station && r.device == device &&
          SameEmail(r.tech_email, u.email)) {
        r.status = "cancelled";
      }
    }
    auto id = RandomHex(16), room = RandomHex(16);
    if (!id || !room) return Refuse(500, "El portal no pudo crear la solicitud.");
    Request r;
    r.id = *id;
    r.station = station;
    // Name and mode come from the station's announcement, not from the technician's request body.
    r.device = d->id;
    r.device_name = d->name;
    r.mode = d->mode;
    r.tech_email = u.email;
    r.tech_name = u.name;
    r.tech_pubkey = pubkey;
    r.room = *room;
    r.status = "waiting";
    // The expiry period counts from here.
    r.created = now;
    requests_.push_back(r);
    Answer a = Ok(ojson{
        {"id", r.id}, {"room", r.room}, {"relayHost", opt_.relay}, {"peer", station}, {"status", r.status}});
    a.save = SnapshotLocked();
    return a;
  }

  Answer LinkRequestStatus(const User& u, const net::HttpRequest& req, const json&) {
    std::string id = req.QueryParam("id").value_or("");
    std::lock_guard lk(mu_);
    SweepLocked(opt_.now_ms());
    Request* r = FindRequestLocked(id);
    if (!r) return Refuse(404, "Esa solicitud no existe.");
    auto st = stations_.find(r->station);
    const bool is_shop = u.role == "taller" && st != stations_.end() && st->second.shop == u.shops.front();
    // Someone else's request gets the same 404 as an unknown id.
    if (!SameEmail(r->tech_email, u.email) && !is_shop) return Refuse(404, "Esa solicitud no existe.");
    // Nothing is saved, even if the sweep has just expired a request, so repeated polling does not
    // cause disk writes.
    return Ok(ojson{{"id", r->id}, {"status", r->status}});
  }

  // ---- persistence ----
  //
  // A change takes a copy of the state under the lock; the copy is turned
  // into the file outside it, so that no request waits for the disk while
  // another one writes. Writes go one at a time, each of a newer copy than
  // the one before, so the file never goes back to an older state.

  // Publishes a copy of the state; returns its generation (0: no file).
  std::uint64_t SnapshotLocked() {
    if (opt_.state_file.empty()) return 0;
    // Copies the whole state, so the cost grows with it. A copy not yet written is simply
    // replaced, which loses nothing: the newer one contains its changes too.
    latest_ = std::make_shared<const Snapshot>(Snapshot{++gen_, sessions_, stations_, requests_, history_});
    return gen_;
  }

  // Returns once generation `gen`, or a newer one, has been written.
  void Persist(std::uint64_t gen) {
    if (gen == 0) return;
    // Suppose two requests made generations 5 and 6. The first one in here finds copy 6 in latest_
    // and writes that; the second then sees written_ at 6 and returns without touching the disk.
    std::lock_guard wl(write_mu_);
    if (written_ >= gen) return;  // a later change wrote it along with its own
    std::shared_ptr<const Snapshot> snap;
    {
      std::lock_guard lk(mu_);
      // Taking the pointer out leaves latest_ empty and needs mu_ only for a moment. The text is
      // then built from a copy nobody modifies, while other requests go on changing the live
      // state.
      snap = std::move(latest_);
    }
    if (!snap) return;
    if (auto st = opt_.write_state(opt_.state_file, StateText(*snap)); !st) {
      base::Logf("devportal: saving the state: {}", st.error());
    }
    written_ = snap->gen;
  }

  static std::string StateText(const Snapshot& s) {
    // These keys must match the ones LoadStateLocked reads. It fills in defaults for missing
    // members, so a key renamed on one side only would lose data without an error.
    ojson doc;
    doc["sessions"] = ojson::object();
    for (const auto& [hash, email] : s.sessions) doc["sessions"][hash] = email;
    ojson stations = ojson::array();
    for (const auto& [key, st] : s.stations) {
      ojson devs = ojson::array();
      for (const auto& d : st.devices)
        devs.push_back({{"id", d.id}, {"name", d.name}, {"mode", d.mode}, {"busy", d.busy}});
      stations.push_back({{"pubkey", st.pubkey},
                          {"shop", st.shop},
                          {"name", st.name},
                          {"owner", st.owner},
                          {"devices", std::move(devs)},
                          {"lastSeen", st.last_seen},
                          {"online", st.online}});
    }
    doc["stations"] = std::move(stations);
    ojson reqs = ojson::array();
    for (const auto& r : s.requests) {
      reqs.push_back({{"id", r.id},
                      {"station", r.station},
                      {"device", r.device},
                      {"deviceName", r.device_name},
                      {"mode", r.mode},
                      {"techEmail", r.tech_email},
                      {"techName", r.tech_name},
                      {"techPubkey", r.tech_pubkey},
                      {"room", r.room},
                      {"status", r.status},
                      {"created", r.created},
                      {"answered", r.answered}});
    }
    doc["requests"] = std::move(reqs);
    ojson hist = ojson::array();
    for (const auto& h : s.history) {
      hist.push_back({{"request", h.request},
                      {"shop", h.shop},
                      {"station", h.station},
                      {"techEmail", h.tech_email},
                      {"techName", h.tech_name},
                      {"mode", h.mode},
                      {"device", h.device},
                      {"vin", h.vin},
                      {"startedAt", h.started},
                      {"endedAt", h.ended ? ojson(*h.ended) : ojson(nullptr)}});
    }
    doc["history"] = std::move(hist);
    return doc.dump(2) + "\n";
  }

  base::Status LoadStateLocked() {
    // The file is the portal's own, so whatever size it reached is read:
    // a limit below what the portal can write would keep it from starting.
    auto text = base::ReadTextFile(opt_.state_file, std::numeric_limits<size_t>::max());
    if (!text) {
      // No file yet is the normal first start and gives an empty state. Other read errors stop the
      // start, so the portal does not begin empty and overwrite a file it could not read.
      if (base::Is(text.error(), base::ErrNotExist)) return {};
      return base::Failf("devportal: state file: {}", text.error());
    }
    auto doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      return base::Failf("devportal: state file {}: not a JSON object", opt_.state_file.string());
    }
    // Members are walked where they are (a copy of a big file's lists would
    // double the start-up time).
    static const json kNone;
    // Returns a reference into `doc`, or to a null value for a missing list. Iterating over null
    // yields nothing, so an absent list loads as empty.
    auto list = [&](const char* key) -> const json& {
      auto it = doc.find(key);
      return it == doc.end() ? kNone : *it;
    };
    // Missing members take the default given to value(), but a member of the wrong type throws and
    // fails the start. The containers may be half filled by then, which does no harm because New
    // discards the object.
    try {
      const json& sessions = list("sessions");
      for (const auto& [hash, email] : sessions.items()) {
        sessions_[hash] = email.get<std::string>();
      }
      for (const auto& s : list("stations")) {
        Station st;
        st.pubkey = s.value("pubkey", "");
        st.shop = s.value("shop", "");
        st.name = s.value("name", "");
        st.owner = s.value("owner", "");
        st.last_seen = s.value("lastSeen", std::int64_t{0});
        // Restored together with lastSeen, so after a short restart a station still counts as
        // online, and after a long one the timeout makes it offline.
        st.online = s.value("online", false);
        for (const auto& d : s.value("devices", json::array())) {
          st.devices.push_back(
              {d.value("id", ""), d.value("name", ""), d.value("mode", ""), d.value("busy", false)});
        }
        // A station without a key could not be addressed, so it is dropped.
        if (!st.pubkey.empty()) stations_[st.pubkey] = std::move(st);
      }
      for (const auto& r : list("requests")) {
        Request q;
        q.id = r.value("id", "");
        q.station = r.value("station", "");
        q.device = r.value("device", "");
        q.device_name = r.value("deviceName", "");
        q.mode = r.value("mode", "");
        q.tech_email = r.value("techEmail", "");
        q.tech_name = r.value("techName", "");
        q.tech_pubkey = r.value("techPubkey", "");
        q.room = r.value("room", "");
        q.status = r.value("status", "");
        q.created = r.value("created", std::int64_t{0});
        q.answered = r.value("answered", std::int64_t{0});
        requests_.push_back(std::move(q));
      }
      for (const auto& h : list("history")) {
        Session s;
        s.request = h.value("request", "");
        s.shop = h.value("shop", "");
        s.station = h.value("station", "");
        s.tech_email = h.value("techEmail", "");
        s.tech_name = h.value("techName", "");
        s.mode = h.value("mode", "");
        s.device = h.value("device", "");
        s.vin = h.value("vin", "");
        s.started = h.value("startedAt", std::int64_t{0});
        // Null or a missing member leaves the end time unset, so a link that was open at the last
        // save is still open after a restart.
        if (auto e = h.find("endedAt"); e != h.end() && e->is_number_integer())
          s.ended = e->get<std::int64_t>();
        history_.push_back(std::move(s));
      }
    } catch (const std::exception& e) {
      return base::Failf("devportal: state file {}: {}", opt_.state_file.string(), e.what());
    }
    return {};
  }

  // Not changed after construction, so it is read without a lock. now_ms is called with mu_ held
  // by the routes, so it must not call back into the portal.
  Options opt_;
  // Guards the members from users_ down to latest_.
  std::mutex mu_;
  std::vector<User> users_;
  std::optional<std::filesystem::file_time_type> users_mtime_;
  std::map<std::string, std::string> sessions_;  // SHA-256 of the session id → e-mail
  std::map<std::string, Station> stations_;      // by public key
  std::vector<Request> requests_;                // in the order they were made
  std::vector<Session> history_;                 // in the order they started
  // Starts from 0 in each process and is not stored in the file. The first copy gets 1, which
  // leaves 0 free to mean "nothing to save".
  std::uint64_t gen_ = 0;                        // of the latest copy
  std::shared_ptr<const Snapshot> latest_;       // the copy not written yet
  // Held by the one disk write under way (taken before mu_, never inside it).
  std::mutex write_mu_;
  std::uint64_t written_ = 0;  // the generation on disk; under write_mu_
};

}  // namespace

base::Result<std::unique_ptr<Portal>> Portal::New(Options options) {
  if (options.users_file.empty()) return base::Failf("devportal: no users file");
  auto p = std::make_unique<PortalImpl>(std::move(options));
  // Loading happens outside the constructor so that a failure can be returned as an error; the
  // caller gets either a fully loaded portal or none.
  if (auto st = p->Start(); !st) return base::Fail(st.error());
  return std::unique_ptr<Portal>(std::move(p));
}

}  // namespace vantrel::devportal
