// The local web handler: the page, the JSON API under "/api/" and the
// picture stream, behind three access checks that keep other local
// programs and web pages out:
// - host: the Host header names 127.0.0.1 or localhost (a page of another
//   site that rebinds its name to 127.0.0.1 still sends its own name);
// - cookie: "vt" + the port carries the engine's token (set by the first
//   page address, which holds the token in "k");
// - header: API calls send "X-Vantrel: 1", which a cross-site form cannot.
#include "engine/api.h"

#include "base/strings.h"
#include "crypto/crypto.h"
#include "embed/ui.h"
#include "engine/app.h"

namespace vantrel::engine {

namespace {

// Sends each request by its path to one of three handlers: the picture stream, the JSON API, or
// the page for all the rest. The stream path is tested first because it also begins with "/api/".
// Each handler runs its own access checks before it uses the request further, so a new handler
// must bring its own. The changing API routes read one JSON object, make one App call and mostly
// answer with the whole state record. Handler() packs this into a copyable function that shares
// ownership of the App.
constexpr std::string_view kCSP =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; connect-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'";

// Equal length, then every byte compared, whatever the first difference.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return crypto::ConstantTimeEqual(base::AsBytes(a), base::AsBytes(b));
}

void plain(net::HttpResponseWriter& w, int status, std::string_view text) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(text);
  (void)w.Write("\n");
}

void reply(net::HttpResponseWriter& w, int status, const Json& j) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  // Text that is not UTF-8 (from a device or the portal) must not break the
  // answer: it goes out with replacement characters.
  (void)w.Write(j.dump(-1, ' ', false, Json::error_handler_t::replace));
  (void)w.Write("\n");
}

void replyError(net::HttpResponseWriter& w, int status, std::string_view text) {
  reply(w, status, Json{{"error", text}});
}

// Matches the end of the name, case included. Answers carry "nosniff", so a browser refuses a
// script or style sent as octet-stream; a new kind of embedded file needs its own line here.
const char* contentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

HostPort splitHost(std::string_view host) {
  // "[::1]:8080", "127.0.0.1:8080", "localhost"; brackets count only
  // before a port.
  auto hp = base::SplitHost(host);
  // Text that does not split, such as "localhost" or "::1", and a bracketed host without a port
  // come back whole with an empty port. "[::1]:8080" gives "::1" and "8080".
  if (!hp || (host.starts_with('[') && hp->port.empty())) return {std::string(host), ""};
  return std::move(*hp);
}

bool hostAllowed(std::string_view host) {
  std::string h = splitHost(host).host;
  return h == "127.0.0.1" || h == "localhost";
}

std::string cookieName(std::string_view host) { return "vt" + splitHost(host).port; }

bool ApiHandler::cookieOK(const net::HttpRequest& r) const {
  auto v = r.Cookie(cookieName(r.Host()));
  return v && sameSecret(*v, app_->Token());
}

void ApiHandler::operator()(net::HttpRequest& r, net::HttpResponseWriter& w) const {
  if (r.path == "/api/screen/stream") return screenStream(r, w);
  if (r.path.starts_with("/api/")) return api(r, w);
  page(r, w);
}

void ApiHandler::page(net::HttpRequest& r, net::HttpResponseWriter& w) const {
  if (!hostAllowed(r.Host())) return plain(w, 403, "no");
  if (auto k = r.QueryParam("k"); k && !k->empty()) {
    // "k" is judged before the path and the cookie, so a wrong one is refused even when the
    // browser already holds a good cookie.
    if (!sameSecret(*k, app_->Token())) return plain(w, 403, "no");
    // A session cookie (no expiry) that scripts cannot read and other sites
    // never send.
    w.Headers().Add("Set-Cookie",
                    cookieName(r.Host()) + "=" + app_->Token() + "; Path=/; HttpOnly; SameSite=Strict");
    // The redirect takes the browser to an address without the token.
    w.Headers().Set("Location", "/");
    w.WriteHeader(302);
    return;
  }
  if (r.path == "/" && !cookieOK(r)) {
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    // Sent before the content policy is set, whose style-src 'self' would block the inline style
    // below.
    w.WriteHeader(200);
    (void)w.Write(R"(<p style="font-family:sans-serif">Abre Vantrel desde su icono.</p>)");
    return;
  }
  w.Headers().Set("Content-Security-Policy", std::string(kCSP));
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.Headers().Set("Cache-Control", "no-store");
  // Stays empty for a path that is not listed, which ends in the 404 below. The request path
  // itself never reaches Find, and "/index.html" is not served under its own name.
  std::string_view name;
  if (r.path == "/") {
    name = "index.html";
  } else if (r.path == "/app.js" || r.path == "/app.css") {
    name = std::string_view(r.path).substr(1);
  }
  const embed::ui::File* f = name.empty() ? nullptr : embed::ui::Find(name);
  if (!f) return plain(w, 404, "404 page not found");
  w.Headers().Set("Content-Type", contentType(f->name));
  w.WriteHeader(200);
  if (r.method != "HEAD") (void)w.Write(f->data);
}

void ApiHandler::screenStream(net::HttpRequest& r, net::HttpResponseWriter& w) const {
  if (!hostAllowed(r.Host()) || !cookieOK(r)) return plain(w, 403, "no autorizado");
  app_->screenStream(r, w);
}

void ApiHandler::api(net::HttpRequest& r, net::HttpResponseWriter& w) const {
  // Comes before parsing and routing, so an unknown route also answers 403 to a refused caller.
  if (!hostAllowed(r.Host()) || !cookieOK(r) || r.headers.Get("X-Vantrel") != "1") {
    return replyError(w, 403, "no autorizado");
  }
  // Stays an empty object when the body is too large, not JSON or not an object. The lookups below
  // then find nothing, and the route reports the missing value in its own words.
  Json in = Json::object();
  if (r.method == "POST" && !r.body_too_large) {
    Json j = Json::parse(r.body, nullptr, false);
    if (!j.is_discarded() && j.is_object()) in = std::move(j);
  }
  auto text = [&](const char* key) {
    auto it = in.find(key);
    return it != in.end() && it->is_string() ? std::string(base::TrimSpace(it->get<std::string>()))
                                             : std::string();
  };
  auto flag = [&](const char* key) {
    auto it = in.find(key);
    return it != in.end() && it->is_boolean() && it->get<bool>();
  };
  App& a = *app_;
  // The App call is the argument, so it has finished before the state is read here and the answer
  // shows its effect. An empty Status, as in done({}), counts as success.
  auto done = [&](const base::Status& st) {
    if (!st) return replyError(w, 400, st.error().Text());
    reply(w, 200, ToJSON(a.state()));
  };

  const std::string& m = r.method;
  const std::string& p = r.path;
  if (m == "GET" && p == "/api/state") return reply(w, 200, ToJSON(a.state()));
  if (m == "GET" && p == "/api/history") return history(w);
  // A known path with the wrong method also gets 404, not 405.
  if (m != "POST") return replyError(w, 404, "no existe");
  if (p == "/api/login") return done(a.login(text("email"), text("password")));
  // The comma runs a call that reports no failure, then answers with the new state.
  if (p == "/api/logout") return a.logout(), done({});
  if (p == "/api/role") return done(a.setRole(text("role")));
  if (p == "/api/prefs") return a.setAutoAccept(flag("autoAccept")), done({});
  if (p == "/api/mode") return a.setLastMode(text("mode")), done({});
  if (p == "/api/share") return done(a.setShared(text("id"), flag("on")));
  if (p == "/api/answer") return done(a.answer(text("id"), flag("accept")));
  if (p == "/api/kick") return a.kick(text("id")), done({});
  if (p == "/api/connect") return done(a.connect(text("station"), text("id")));
  if (p == "/api/disconnect") return a.disconnect(text("mode")), done({});
  if (p == "/api/dismiss") return a.dismiss(), done({});
  if (p == "/api/gate/note") return done(a.gateNote(text("note")));
  if (p == "/api/usb/install") return done(a.installUSB(text("side")));
  if (p == "/api/j2534/install") return done(a.installJ2534());
  // Takes the whole object, not single fields, and answers briefly: building the state record may
  // refresh device lists, too much for each pointer move.
  if (p == "/api/screen/input") {
    auto st = a.screenInput(in);
    if (!st) return replyError(w, 400, st.error().Text());
    return reply(w, 200, Json{{"ok", true}});
  }
  replyError(w, 404, "no existe");
}

void ApiHandler::history(net::HttpResponseWriter& w) const {
  auto got = app_->history();
  if (!got) return replyError(w, 400, got.error().Text());
  Json list = Json::array();
  for (const auto& h : *got) {
    list.push_back({{"techName", h.tech_name},
                    {"mode", h.mode},
                    {"device", h.device},
                    {"vin", h.vin},
                    {"startedAt", h.started_at},
                    {"endedAt", h.ended_at ? Json(*h.ended_at) : Json(nullptr)}});
  }
  reply(w, 200, Json{{"sessions", list}});
}

net::HttpHandler App::Handler() {
  // The App must already be owned by a shared_ptr, as New() makes it. The handler's copy keeps it
  // alive for as long as a server holds the handler.
  ApiHandler h(shared_from_this());
  return [h](net::HttpRequest& r, net::HttpResponseWriter& w) { h(r, w); };
}

}  // namespace vantrel::engine
