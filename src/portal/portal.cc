/*
 * Talks to the portal's HTTP API with JSON bodies. Login sends the email and password and takes
 * the session id from a cookie; the other calls send that id back as the `sid` cookie through
 * getCookie or postCookie, which both go through Call. Call turns transport failures and statuses
 * other than 200 into errors and hands back parsed JSON if the caller wants it. The caller then
 * checks the answer's shape with NeedObject and copies its members out with a Reader, whose Done()
 * must be checked before the values are used.
 */
#include "portal/portal.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "net/http_url.h"

namespace vantrel::portal {

// Returned when the portal refuses the session with a 403, and by WhoAmI when the answer names no
// user.
const base::Error ErrSessionExpired = base::Error::Sentinel("tu sesión se cerró; entra de nuevo");

namespace {

using json = nlohmann::json;
// Request bodies keep the member order they are built in: top-level members
// alphabetically, a device's members in their documented order.
using ojson = nlohmann::ordered_json;

// Milliseconds, read anew for each client. A change applies to the next call, not to one under
// way, and the atomic lets it come from another thread.
std::atomic<std::int64_t> g_timeout_ms{15000};

// The text of a request body. Names typed on a shop's computer (its host
// name, a scan tool's name) or a VIN read from a car need not be UTF-8, and
// the strict writer throws on such text; the portal only takes valid JSON,
// so bytes that are not UTF-8 go out as U+FFFD and the call still goes
// through (the device is announced under a slightly garbled name rather than
// not at all).
std::string Encode(const ojson& body) { return body.dump(-1, ' ', false, ojson::error_handler_t::replace); }

std::string Join(std::string_view base, std::string_view path) {
  // No slash is added or removed: the paths here start with one, so a base that ends in one would
  // give "//api/login".
  return std::string(base) + std::string(path);
}

net::HttpClient Client() {
  return net::HttpClient(net::HttpClientOptions{.timeout = CallTimeout(), .max_body = kMaxAnswer});
}

// Reads an answer body as JSON; the error text says what was wrong.
base::Result<json> Parse(const net::HttpClientResponse& r) {
  // Checked before parsing, because a body cut at the limit would otherwise be reported as not
  // JSON.
  if (r.truncated) return base::Failf("portal: bad answer: more than {} bytes", kMaxAnswer);
  // The `false` turns exceptions off; bad text yields a discarded value, caught on the next line.
  json j = json::parse(r.body, nullptr, false);
  if (j.is_discarded()) return base::Failf("portal: bad answer: not JSON");
  return j;
}

// The error of a non-200 answer.
base::Error StatusError(const net::HttpClientResponse& r, bool session_call) {
  // A body that was cut off, isn't JSON or isn't an object has no usable "error" text, so the
  // result falls back to the status, such as "portal: HTTP 502".
  json j = r.truncated ? json() : json::parse(r.body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && it->is_string()) {
      const std::string& text = it->get_ref<const std::string&>();
      // The match needs the exact text as well as the 403, since other refusals can share that
      // status and must keep their own message. Login passes false for `session_call`, so a
      // sign-in attempt is never reported as an expired session.
      if (session_call && r.status == 403 && text == "Inicia sesión.") return ErrSessionExpired;
      if (!text.empty()) return base::Error(text);
    }
  }
  return base::Errorf("portal: HTTP {}", r.status);
}

// Member readers: a missing or null member keeps the empty value; a member
// of the wrong type fails the decoding.
struct Reader {
  // A reference, not a copy: the JSON value has to outlive the Reader.
  const json& obj;
  std::string where;
  std::optional<base::Error> err;

  const json* Find(const char* key) {
    // A null answer or list item lands here, so each of its members reads as missing.
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Bad(const char* key, const char* want) {
    // Only the first problem is kept, and reading continues with empty values. A text in a
    // device's "busy" gives "portal: bad answer: device.busy is not a boolean".
    if (!err) err = base::Errorf("portal: bad answer: {}.{} is not {}", where, key, want);
  }
  std::string Str(const char* key) {
    const json* v = Find(key);
    if (!v) return {};
    if (!v->is_string()) {
      Bad(key, "a text");
      return {};
    }
    return v->get<std::string>();
  }
  bool Bool(const char* key) {
    const json* v = Find(key);
    if (!v) return false;
    if (!v->is_boolean()) {
      Bad(key, "a boolean");
      return false;
    }
    return v->get<bool>();
  }
  std::optional<std::int64_t> Int(const char* key) {
    const json* v = Find(key);
    if (!v) return std::nullopt;
    // A number written with a fraction, such as 5.0, is parsed as floating point and is refused
    // here.
    if (!v->is_number_integer()) {
      Bad(key, "an integer");
      return std::nullopt;
    }
    return v->get<std::int64_t>();
  }
  // A list member: an empty list when missing or null.
  const json* List(const char* key) {
    // Static because the function returns its address; a local array would be gone by the time the
    // caller loops over it.
    static const json kEmpty = json::array();
    const json* v = Find(key);
    if (!v) return &kEmpty;
    if (!v->is_array()) {
      Bad(key, "a list");
      return &kEmpty;
    }
    return v;
  }
  base::Status Done() {
    // The readers return plain values even after a type error, so this is the one place where a
    // failure shows.
    if (err) return base::Fail(*err);
    return {};
  }
};

// The answer must be an object (or null, which decodes as an empty one).
base::Status NeedObject(const json& j, const char* what) {
  // A list, text or number is refused here; otherwise Find would treat it as an object without
  // members and the call would succeed with empty results.
  if (j.is_object() || j.is_null()) return {};
  return base::Failf("portal: bad answer: {} is not an object", what);
}

// The common handling of a call that carries the session cookie.
base::Status Call(const std::string& method, std::string_view url, std::string_view sid, const ojson* body,
                  json* reply) {
  net::HttpClientRequest req;
  req.method = method;
  req.url = std::string(url);
  // The session travels only in this header; nothing is kept between calls.
  req.headers.Set("Cookie", "sid=" + std::string(sid));
  req.headers.Set("Accept", "application/json");
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = Encode(*body);
  }
  auto r = Client().Do(req);
  if (!r) return base::Fail(r.error());
  // Other success codes, such as 204, count as errors too.
  if (r->status != 200) return base::Fail(StatusError(*r, true));
  // Callers that pass null need only the status, so the body is not parsed and can't fail the
  // call.
  if (!reply) return {};
  auto j = Parse(*r);
  if (!j) return base::Fail(j.error());
  *reply = std::move(*j);
  return {};
}

base::Status getCookie(std::string_view url, std::string_view sid, json* reply) {
  return Call("GET", url, sid, nullptr, reply);
}

base::Status postCookie(std::string_view url, std::string_view sid, const ojson& body, json* reply) {
  return Call("POST", url, sid, &body, reply);
}

}  // namespace

base::Duration CallTimeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }

void SetCallTimeoutForTest(base::Duration timeout) {
  // The cast drops fractions of a millisecond, so anything shorter than 1 ms becomes 0.
  g_timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
}

// On success the session comes from the Set-Cookie header and the answer's body is not read. This
// call bypasses Call because there is no session to send yet.
base::Result<std::string> Login(std::string_view base, std::string_view email, std::string_view password) {
  ojson body;
  body["email"] = std::string(email);
  body["password"] = std::string(password);
  auto r = Client().Post(Join(base, "/api/login"), "application/json", Encode(body));
  if (!r) return base::Fail(r.error());
  if (r->status != 200) return base::Fail(StatusError(*r, false));
  // An empty "sid" is no session: taking it would report a sign-in that
  // left the user signed out.
  auto sid = net::SetCookieValue(r->headers, "sid");
  if (!sid || sid->empty()) return base::Failf("portal: no se recibió la sesión");
  return *sid;
}

base::Result<Me> WhoAmI(std::string_view base, std::string_view sid) {
  json reply;
  if (auto st = getCookie(Join(base, "/api/state"), sid, &reply); !st) return base::Fail(st.error());
  if (auto st = NeedObject(reply, "the state"); !st) return base::Fail(st.error());
  // The order matters: `contains` guards the `[]` on this non-const value, which would insert a
  // missing member. A null answer, a missing "me" and a null "me" all mean that nobody is signed
  // in.
  if (!reply.is_object() || !reply.contains("me") || reply["me"].is_null())
    return base::Fail(ErrSessionExpired);
  const json& m = reply["me"];
  if (!m.is_object()) return base::Failf("portal: bad answer: me is not an object");
  Reader rd{m, "me"};
  // Members in braces are read left to right, so if several have the wrong type the error names
  // the first, starting with email.
  Me me{rd.Str("email"), rd.Str("name"), rd.Str("role")};
  if (auto st = rd.Done(); !st) return base::Fail(st.error());
  return me;
}

base::Status Logout(std::string_view base, std::string_view sid) {
  // An explicit empty object is sent as {}; a default-constructed value would go out as null.
  return postCookie(Join(base, "/api/logout"), sid, ojson::object(), nullptr);
}

base::Result<LinkStationResult> LinkStation(std::string_view base, std::string_view sid,
                                            std::string_view pubkey, std::string_view name,
                                            const std::vector<LinkDevice>& devices) {
  // Made an array up front so that a station without devices sends [] and not null.
  ojson list = ojson::array();
  for (const auto& d : devices) {
    ojson o;
    o["id"] = d.id;
    o["name"] = d.name;
    o["mode"] = d.mode;
    o["busy"] = d.busy;
    list.push_back(std::move(o));
  }
  ojson body;
  body["devices"] = std::move(list);
  body["name"] = std::string(name);
  body["pubkey"] = std::string(pubkey);
  json reply;
  if (auto st = postCookie(Join(base, "/api/link/station"), sid, body, &reply); !st)
    return base::Fail(st.error());
  if (auto st = NeedObject(reply, "the station answer"); !st) return base::Fail(st.error());
  Reader rd{reply, "station"};
  LinkStationResult out;
  out.relay_host = rd.Str("relayHost");
  // If "requests" isn't a list, List records the error and returns an empty one. The loop is then
  // skipped and `rd.Done()` below reports it.
  for (const auto& item : *rd.List("requests")) {
    if (!item.is_object() && !item.is_null())
      return base::Failf("portal: bad answer: a request is not an object");
    // Each item gets a Reader of its own, so errors name "request" and not "station". A null item
    // passes the check above and becomes a request with empty fields.
    Reader q{item, "request"};
    LinkRequest r;
    r.id = q.Str("id");
    r.device = q.Str("device");
    r.device_name = q.Str("deviceName");
    r.mode = q.Str("mode");
    r.tech_name = q.Str("techName");
    r.tech_pubkey = q.Str("techPubkey");
    r.room = q.Str("room");
    // One malformed request fails the whole answer; the requests already read are dropped.
    if (auto st = q.Done(); !st) return base::Fail(st.error());
    out.requests.push_back(std::move(r));
  }
  if (auto st = rd.Done(); !st) return base::Fail(st.error());
  return out;
}

base::Status LinkStop(std::string_view base, std::string_view sid, std::string_view pubkey) {
  ojson body;
  body["pubkey"] = std::string(pubkey);
  // Success here means the portal answered 200; its body is ignored.
  return postCookie(Join(base, "/api/link/stop"), sid, body, nullptr);
}

base::Status LinkAnswer(std::string_view base, std::string_view sid, std::string_view id,
                        std::string_view pubkey, bool accept) {
  ojson body;
  // Sent as a JSON boolean, so accepting and refusing are the same call.
  body["accept"] = accept;
  body["id"] = std::string(id);
  body["pubkey"] = std::string(pubkey);
  return postCookie(Join(base, "/api/link/answer"), sid, body, nullptr);
}

base::Status LinkEnd(std::string_view base, std::string_view sid, std::string_view id, std::string_view vin) {
  ojson body;
  body["id"] = std::string(id);
  // Always sent, as an empty text when no VIN is given.
  body["vin"] = std::string(vin);
  return postCookie(Join(base, "/api/link/end"), sid, body, nullptr);
}

base::Result<std::vector<RemoteDevice>> LinkDevices(std::string_view base, std::string_view sid) {
  json reply;
  if (auto st = getCookie(Join(base, "/api/link/devices"), sid, &reply); !st) return base::Fail(st.error());
  if (auto st = NeedObject(reply, "the device list"); !st) return base::Fail(st.error());
  Reader rd{reply, "devices"};
  std::vector<RemoteDevice> out;
  // A missing or null "devices" gives an empty result, not an error.
  for (const auto& item : *rd.List("devices")) {
    if (!item.is_object() && !item.is_null())
      return base::Failf("portal: bad answer: a device is not an object");
    Reader d{item, "device"};
    RemoteDevice r;
    r.station = d.Str("station");
    r.station_name = d.Str("stationName");
    r.id = d.Str("id");
    r.name = d.Str("name");
    r.mode = d.Str("mode");
    // A device without this member counts as not busy.
    r.busy = d.Bool("busy");
    if (auto st = d.Done(); !st) return base::Fail(st.error());
    out.push_back(std::move(r));
  }
  if (auto st = rd.Done(); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<HistoryEntry>> LinkHistory(std::string_view base, std::string_view sid) {
  json reply;
  if (auto st = getCookie(Join(base, "/api/link/history"), sid, &reply); !st) return base::Fail(st.error());
  if (auto st = NeedObject(reply, "the history"); !st) return base::Fail(st.error());
  Reader rd{reply, "history"};
  std::vector<HistoryEntry> out;
  for (const auto& item : *rd.List("sessions")) {
    if (!item.is_object() && !item.is_null())
      return base::Failf("portal: bad answer: a session is not an object");
    Reader h{item, "session"};
    HistoryEntry e;
    e.tech_name = h.Str("techName");
    e.mode = h.Str("mode");
    e.device = h.Str("device");
    e.vin = h.Str("vin");
    // A missing start reads as 0, which a caller can't tell from a real 0.
    e.started_at = h.Int("startedAt").value_or(0);
    // Stays optional, so a session without an end time differs from one that ended at 0.
    e.ended_at = h.Int("endedAt");
    if (auto st = h.Done(); !st) return base::Fail(st.error());
    out.push_back(std::move(e));
  }
  // Catches a "sessions" member of the wrong type, which the loop saw as an empty list.
  if (auto st = rd.Done(); !st) return base::Fail(st.error());
  return out;
}

base::Result<LinkConnectResult> LinkConnect(std::string_view base, std::string_view sid,
                                            std::string_view station, std::string_view device,
                                            std::string_view pubkey) {
  ojson body;
  body["device"] = std::string(device);
  body["pubkey"] = std::string(pubkey);
  body["station"] = std::string(station);
  json reply;
  if (auto st = postCookie(Join(base, "/api/link/connect"), sid, body, &reply); !st)
    return base::Fail(st.error());
  if (auto st = NeedObject(reply, "the connect answer"); !st) return base::Fail(st.error());
  Reader rd{reply, "connect"};
  LinkConnectResult out;
  out.id = rd.Str("id");
  out.room = rd.Str("room");
  out.relay_host = rd.Str("relayHost");
  out.peer = rd.Str("peer");
  // Passed on as received: an unknown status is not refused, and a missing one is an empty text.
  out.status = rd.Str("status");
  if (auto st = rd.Done(); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::string> LinkRequestStatus(std::string_view base, std::string_view sid,
                                            std::string_view id) {
  json reply;
  // The id is part of the URL here, not of a JSON body, so it is escaped; a raw "&" in it would
  // start another parameter.
  auto url = Join(base, "/api/link/request?id=") + net::QueryEscape(id);
  if (auto st = getCookie(url, sid, &reply); !st) return base::Fail(st.error());
  if (auto st = NeedObject(reply, "the request status"); !st) return base::Fail(st.error());
  Reader rd{reply, "request"};
  std::string status = rd.Str("status");
  if (auto st = rd.Done(); !st) return base::Fail(st.error());
  return status;
}

}  // namespace vantrel::portal
