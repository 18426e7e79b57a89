// The portal client against a scripted server on 127.0.0.1: what each call
// sends, and how every kind of answer becomes a result or an error. The
// whole life of a link against the dev portal is tested beside the dev
// portal.
#include <mutex>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "net/http_server.h"
#include "portal/portal.h"

namespace vantrel::portal {
namespace {

using namespace std::chrono_literals;

// Answers every request with the scripted status, headers and body, and
// remembers what it was sent.
class ScriptedPortal {
 public:
  ScriptedPortal() {
    auto s =
        net::HttpServer::Listen("127.0.0.1:0", [this](net::HttpRequest& req, net::HttpResponseWriter& w) {
          Answer answer;
          {
            std::lock_guard lk(mu_);
            last_ = Seen{req.method, req.target, req.headers.Get("Cookie"), req.headers.Get("Content-Type"),
                         req.body};
            answer = answer_;
          }
          if (answer.delay > 0ms) std::this_thread::sleep_for(answer.delay);
          for (const auto& [k, v] : answer.headers) w.Headers().Add(k, v);
          w.WriteHeader(answer.status);
          (void)w.Write(answer.body);
        });
    EXPECT_TRUE(s);
    srv_ = std::move(*s);
    base_ = fmt::format("http://127.0.0.1:{}", srv_->Port());
  }

  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
  };
  struct Seen {
    std::string method, target, cookie, content_type, body;
  };

  void Set(Answer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }
  Seen Last() {
    std::lock_guard lk(mu_);
    return last_;
  }
  const std::string& Base() const { return base_; }

 private:
  std::mutex mu_;
  Answer answer_;
  Seen last_;
  std::unique_ptr<net::HttpServer> srv_;
  std::string base_;
};

const std::string kKey(64, 'a');

// Every call that carries the session, as one uniform operation.
struct SessionCall {
  std::string name;
  std::function<base::Status(const std::string& base)> run;
};

std::vector<SessionCall> SessionCalls() {
  auto st = [](auto r) -> base::Status {
    if (r) return {};
    return base::Fail(r.error());
  };
  return {
      {"WhoAmI", [=](const std::string& b) { return st(WhoAmI(b, "s1")); }},
      {"Logout", [](const std::string& b) { return Logout(b, "s1"); }},
      {"LinkStation", [=](const std::string& b) { return st(LinkStation(b, "s1", kKey, "PC", {})); }},
      {"LinkStop", [](const std::string& b) { return LinkStop(b, "s1", kKey); }},
      {"LinkAnswer", [](const std::string& b) { return LinkAnswer(b, "s1", "r1", kKey, true); }},
      {"LinkEnd", [](const std::string& b) { return LinkEnd(b, "s1", "r1", ""); }},
      {"LinkDevices", [=](const std::string& b) { return st(LinkDevices(b, "s1")); }},
      {"LinkHistory", [=](const std::string& b) { return st(LinkHistory(b, "s1")); }},
      {"LinkConnect", [=](const std::string& b) { return st(LinkConnect(b, "s1", kKey, "o-1", kKey)); }},
      {"LinkRequestStatus", [=](const std::string& b) { return st(LinkRequestStatus(b, "s1", "r1")); }},
  };
}

TEST(Portal, ErrorAnswersOfSessionCalls) {
  ScriptedPortal p;
  struct Case {
    int status;
    std::string body;
    std::string want_text;  // "" means ErrSessionExpired
  } cases[] = {
      {403, R"({"error":"Inicia sesión."})", ""},
      {403, R"({"error":"Inicia sesión"})", "Inicia sesión"},
      {500, "<html><body>Internal error</body></html>", "portal: HTTP 500"},
      {400, R"({"error":"Ese aparato ya no está compartido."})", "Ese aparato ya no está compartido."},
      {400, R"({"error":""})", "portal: HTTP 400"},
      {409, R"({"error":7})", "portal: HTTP 409"},
      {404, R"(["error"])", "portal: HTTP 404"},
      {201, R"({"ok":true})", "portal: HTTP 201"},
  };
  for (const auto& call : SessionCalls()) {
    for (const auto& c : cases) {
      p.Set({.status = c.status, .body = c.body});
      auto st = call.run(p.Base());
      ASSERT_FALSE(st) << call.name << " " << c.status << " " << c.body;
      if (c.want_text.empty()) {
        EXPECT_TRUE(base::Is(st.error(), ErrSessionExpired)) << call.name << ": " << st.error().Text();
      } else {
        EXPECT_FALSE(base::Is(st.error(), ErrSessionExpired)) << call.name;
        EXPECT_EQ(st.error().Text(), c.want_text) << call.name << " " << c.body;
      }
    }
  }
}

TEST(Portal, RequestsAsSent) {
  ScriptedPortal p;
  p.Set({.body = R"({"me":{"email":"a@b","name":"A","role":"tecnico"},"relayHost":"","requests":[],
                    "devices":[],"sessions":[],"status":"waiting","id":"r"})"});
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string method, target, body;
  } cases[] = {
      {"WhoAmI", [&] { (void)WhoAmI(p.Base(), "s1"); }, "GET", "/api/state", ""},
      {"Logout", [&] { (void)Logout(p.Base(), "s1"); }, "POST", "/api/logout", "{}"},
      {"LinkStation empty", [&] { (void)LinkStation(p.Base(), "s1", kKey, "Taller PC", {}); }, "POST",
       "/api/link/station", R"({"devices":[],"name":"Taller PC","pubkey":")" + kKey + R"("})"},
      {"LinkStation devices",
       [&] {
         (void)LinkStation(
             p.Base(), "s1", kKey, "PC",
             {{"o-0123456789ab", "VCI", "obd", true}, {"p-pantalla", "Pantalla", "screen", false}});
       },
       "POST", "/api/link/station",
       R"({"devices":[{"id":"o-0123456789ab","name":"VCI","mode":"obd","busy":true},)"
       R"({"id":"p-pantalla","name":"Pantalla","mode":"screen","busy":false}],"name":"PC","pubkey":")" +
           kKey + R"("})"},
      {"LinkStop", [&] { (void)LinkStop(p.Base(), "s1", kKey); }, "POST", "/api/link/stop",
       R"({"pubkey":")" + kKey + R"("})"},
      {"LinkAnswer", [&] { (void)LinkAnswer(p.Base(), "s1", "r1", kKey, false); }, "POST", "/api/link/answer",
       R"({"accept":false,"id":"r1","pubkey":")" + kKey + R"("})"},
      {"LinkEnd", [&] { (void)LinkEnd(p.Base(), "s1", "r1", "1FTEX1EP5JKE12345"); }, "POST", "/api/link/end",
       R"({"id":"r1","vin":"1FTEX1EP5JKE12345"})"},
      {"LinkDevices", [&] { (void)LinkDevices(p.Base(), "s1"); }, "GET", "/api/link/devices", ""},
      {"LinkHistory", [&] { (void)LinkHistory(p.Base(), "s1"); }, "GET", "/api/link/history", ""},
      {"LinkConnect", [&] { (void)LinkConnect(p.Base(), "s1", "st", "o-1", kKey); }, "POST",
       "/api/link/connect", R"({"device":"o-1","pubkey":")" + kKey + R"(","station":"st"})"},
      {"LinkRequestStatus", [&] { (void)LinkRequestStatus(p.Base(), "s1", "a&b c/ñ"); }, "GET",
       "/api/link/request?id=a%26b+c%2F%C3%B1", ""},
  };
  for (const auto& c : cases) {
    c.call();
    auto seen = p.Last();
    EXPECT_EQ(seen.method, c.method) << c.name;
    EXPECT_EQ(seen.target, c.target) << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
    EXPECT_EQ(seen.cookie, "sid=s1") << c.name;
    if (c.method == "POST") {
      EXPECT_EQ(seen.content_type, "application/json") << c.name;
    }
  }

  (void)Login(p.Base(), "a@b.c", "pw \"quoted\"");
  auto seen = p.Last();
  EXPECT_EQ(seen.target, "/api/login");
  EXPECT_EQ(seen.body, R"({"email":"a@b.c","password":"pw \"quoted\""})");
  EXPECT_EQ(seen.cookie, "") << "sign-in sends no session";
  EXPECT_EQ(seen.content_type, "application/json");
}

// Text from a shop's computer or a car need not be UTF-8; such bytes go out
// as U+FFFD and the call is made, never an exception.
TEST(Portal, TextThatIsNotUtf8GoesOutReplaced) {
  ScriptedPortal p;
  p.Set({.body = R"({"relayHost":"","requests":[]})"});
  const std::string bad = "\xff\xc3";  // a stray byte and a cut-off sequence
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::function<base::Status()> call;
    std::string target, body;
  } cases[] = {
      {"LinkStation",
       [&] {
         auto r =
             LinkStation(p.Base(), "s1", kKey, "PC-" + bad, {{"o-0123456789ab", "VCI " + bad, "obd", false}});
         return r ? base::Status{} : base::Fail(r.error());
       },
       "/api/link/station",
       R"({"devices":[{"id":"o-0123456789ab","name":"VCI )" + fffd + fffd +
           R"(","mode":"obd","busy":false}],)"
           R"("name":"PC-)" +
           fffd + fffd + R"(","pubkey":")" + kKey + R"("})"},
      {"LinkEnd", [&] { return LinkEnd(p.Base(), "s1", "r1", bad + "1FT"); }, "/api/link/end",
       R"({"id":"r1","vin":")" + fffd + fffd + R"(1FT"})"},
      {"Login",
       [&] {
         // Answered without a session cookie: only what was sent matters.
         (void)Login(p.Base(), "a" + bad + "@b.c", "pw");
         return base::Status{};
       },
       "/api/login", R"({"email":"a)" + fffd + fffd + R"(@b.c","password":"pw"})"},
  };
  for (const auto& c : cases) {
    base::Status st;
    EXPECT_NO_THROW(st = c.call()) << c.name;
    EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().Text());
    auto seen = p.Last();
    EXPECT_EQ(seen.target, c.target) << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
    EXPECT_FALSE(nlohmann::json::parse(seen.body, nullptr, false).is_discarded()) << c.name;
  }
}

TEST(Portal, Login) {
  ScriptedPortal p;
  struct Case {
    ScriptedPortal::Answer answer;
    std::string want_sid, want_err;
  } cases[] = {
      {{.headers = {{"Set-Cookie", "theme=dark; Path=/"}, {"Set-Cookie", "sid=abc; Path=/; HttpOnly"}}},
       "abc",
       ""},
      {{.body = "not json at all", .headers = {{"Set-Cookie", "sid=x1"}}}, "x1", ""},
      {{.headers = {{"Set-Cookie", "sidx=1"}}}, "", "portal: no se recibió la sesión"},
      {{.headers = {{"Set-Cookie", "sid=; Path=/"}}}, "", "portal: no se recibió la sesión"},
      {{}, "", "portal: no se recibió la sesión"},
      {{.status = 403, .body = R"({"error":"Inicia sesión."})"}, "", "Inicia sesión."},
      {{.status = 401, .body = R"({"error":"Correo o contraseña incorrectos."})"},
       "",
       "Correo o contraseña incorrectos."},
      {{.status = 502, .body = "<html>bad gateway</html>"}, "", "portal: HTTP 502"},
  };
  for (const auto& c : cases) {
    p.Set(c.answer);
    auto sid = Login(p.Base(), "a@b.c", "pw");
    if (c.want_err.empty()) {
      ASSERT_TRUE(sid) << sid.error().Text();
      EXPECT_EQ(*sid, c.want_sid);
    } else {
      ASSERT_FALSE(sid);
      EXPECT_EQ(sid.error().Text(), c.want_err);
      EXPECT_FALSE(base::Is(sid.error(), ErrSessionExpired));
    }
  }
}

TEST(Portal, DecodingAnswers) {
  ScriptedPortal p;
  // WhoAmI: a missing or null "me" is an expired session.
  for (std::string body : {R"({"me":null})", R"({})", R"(null)"}) {
    p.Set({.body = body});
    auto me = WhoAmI(p.Base(), "s1");
    ASSERT_FALSE(me) << body;
    EXPECT_TRUE(base::Is(me.error(), ErrSessionExpired)) << body;
  }
  p.Set({.body = R"({"me":{"email":"a@b","name":"Ana","role":"x","extra":1},"other":[]})"});
  auto me = WhoAmI(p.Base(), "s1");
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_EQ(me->email, "a@b");
  EXPECT_EQ(me->name, "Ana");
  EXPECT_EQ(me->role, "x");

  p.Set({.body = R"({"relayHost":"relay.example:443","requests":[{"id":"r1","device":"o-1","deviceName":"VCI",
    "mode":"obd","techName":"Tec","techPubkey":"ab","room":"room1","unknown":true},{"id":"r2"}]})"});
  auto st = LinkStation(p.Base(), "s1", kKey, "PC", {});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->relay_host, "relay.example:443");
  ASSERT_EQ(st->requests.size(), 2u);
  EXPECT_EQ(st->requests[0].device_name, "VCI");
  EXPECT_EQ(st->requests[0].tech_pubkey, "ab");
  EXPECT_EQ(st->requests[0].room, "room1");
  EXPECT_EQ(st->requests[1].id, "r2");
  EXPECT_EQ(st->requests[1].mode, "") << "missing members keep empty values";

  p.Set(
      {.body =
           R"({"devices":[{"station":"k","stationName":"Norte","id":"o-1","name":"VCI","mode":"obd","busy":true}]})"});
  auto devs = LinkDevices(p.Base(), "s1");
  ASSERT_TRUE(devs) << devs.error().Text();
  ASSERT_EQ(devs->size(), 1u);
  EXPECT_EQ((*devs)[0].station_name, "Norte");
  EXPECT_TRUE((*devs)[0].busy);
  p.Set({.body = R"({"devices":null})"});
  devs = LinkDevices(p.Base(), "s1");
  ASSERT_TRUE(devs);
  EXPECT_TRUE(devs->empty());

  p.Set({.body =
             R"({"sessions":[{"techName":"T","mode":"obd","device":"VCI","vin":"V","startedAt":1700000000000,
    "endedAt":null},{"startedAt":1,"endedAt":2}]})"});
  auto hist = LinkHistory(p.Base(), "s1");
  ASSERT_TRUE(hist) << hist.error().Text();
  ASSERT_EQ(hist->size(), 2u);
  EXPECT_EQ((*hist)[0].started_at, 1700000000000);
  EXPECT_FALSE((*hist)[0].ended_at.has_value());
  EXPECT_EQ((*hist)[1].ended_at, 2);

  p.Set({.body = R"({"id":"r9","room":"rm","relayHost":"h","peer":"pk","status":"waiting"})"});
  auto conn = LinkConnect(p.Base(), "s1", kKey, "o-1", kKey);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(conn->id, "r9");
  EXPECT_EQ(conn->peer, "pk");
  EXPECT_EQ(conn->relay_host, "h");

  p.Set({.body = R"({"status":"accepted"})"});
  EXPECT_EQ(LinkRequestStatus(p.Base(), "s1", "r9").value_or("?"), "accepted");

  // Answers that do not decode are the call's error, never a crash or an
  // empty success.
  struct Bad {
    std::string name;
    std::string body;
  } bad[] = {
      {"html", "<html><body>portal</body></html>"},
      {"cut off", R"({"devices":[{"id":)"},
      {"wrong type", R"({"devices":[{"id":"x","busy":"yes"}]})"},
      {"list is an object", R"({"devices":{}})"},
      {"not an object", R"([1,2,3])"},
      {"over 1 MiB", R"({"devices":[],"pad":")" + std::string(kMaxAnswer, 'x') + R"("})"},
  };
  for (const auto& b : bad) {
    p.Set({.body = b.body});
    auto r = LinkDevices(p.Base(), "s1");
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().Text().rfind("portal: ", 0), 0u) << b.name << ": " << r.error().Text();
    EXPECT_FALSE(base::Is(r.error(), net::ErrTransport)) << b.name;
  }
  // Calls whose answer body is not used ignore it.
  p.Set({.body = "<html>fine</html>"});
  EXPECT_TRUE(LinkStop(p.Base(), "s1", kKey));
}

TEST(Portal, TransportFailures) {
  // Nobody listens: a transport failure, for sign-in and for the rest.
  std::string dead;
  {
    ScriptedPortal gone;
    dead = gone.Base();
  }
  auto sid = Login(dead, "a@b", "pw");
  ASSERT_FALSE(sid);
  EXPECT_TRUE(base::Is(sid.error(), net::ErrTransport)) << sid.error().Text();
  auto me = WhoAmI(dead, "s1");
  ASSERT_FALSE(me);
  EXPECT_TRUE(base::Is(me.error(), net::ErrTransport));

  // A portal slower than the call time-out.
  ScriptedPortal slow;
  slow.Set({.delay = 1000ms});
  SetCallTimeoutForTest(300ms);
  auto r = LinkDevices(slow.Base(), "s1");
  SetCallTimeoutForTest(15s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), net::ErrTransport)) << r.error().Text();
  EXPECT_TRUE(base::Is(r.error(), base::ErrTimeout)) << r.error().Text();
  EXPECT_EQ(CallTimeout(), 15s);
}

}  // namespace
}  // namespace vantrel::portal
