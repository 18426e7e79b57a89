// The local web API over real HTTP, with requests written as a browser (or
// a hostile local program) would send them.
#include "engine/api.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "engine/app.h"
#include "engine/testing/engine_testing.h"

namespace vantrel::engine {
namespace {

using devices::LocalDevice;
using devices::USBStatus;

using namespace std::chrono_literals;
using portal::testing::FakePortal;
using testing::RawHTTP;
using testing::RawResponse;
using testing::TempDir;
namespace fs = std::filesystem;

// Runs a whole engine behind a real HTTP server on a loopback port, with a fake portal and, in one
// test, this fake USB driver. A fixture test calls startEngine() before its first request; that
// fills the address, host and cookie which the helpers use. call() sends everything the access
// checks ask for, while RawHTTP() lets a test leave something out or spoil it. Effects are then
// checked in the answers, the engine's state, the files in the data folder and the fake portal's
// call counts.
class FakeUSB : public devices::USBDriver {
 public:
  base::Status Attach(int, const std::string&) override { return {}; }
  base::Status Detach(const std::string&) override { return {}; }
  base::Status Install(const std::string& side) override {
    // Recorded before the outcome is chosen, so a failing install is listed too.
    installed.push_back(side);
    if (side == "connect") return base::Failf("No se pudo instalar el componente USB.");
    return {};
  }
  base::Result<std::vector<LocalDevice>> ListUSB() override { return std::vector<LocalDevice>{}; }
  base::Status Prepare(const std::string&) override { return {}; }
  std::string ServerAddr() override { return "127.0.0.1:3240"; }
  // Shows up in the state record as shareReady, connectReady and hint, in that order.
  USBStatus Status() override { return {true, false, "falta el componente"}; }
  std::vector<std::string> installed;
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    portal_ = std::make_shared<FakePortal>();
    portal_->AddUser("ana@taller.mx", "secreta", "Ana Taller");
  }
  // Runs after a failed assertion too, so the server and the engine's threads do not outlive the
  // test.
  void TearDown() override { stop(); }

  // Returns void because the ASSERT macros leave a function with a plain return. The fields set
  // below replace the caller's; others, such as USB and the J2534 hooks, are kept.
  void startEngine(Options o = {}) {
    o.DataDir = dir_.str("data");
    o.Version = "1.1.2";
    o.StationName = "Taller Norte";
    o.Portal = portal_;
    o.Logf = [](std::string_view) {};
    auto a = New(std::move(o));
    ASSERT_TRUE(a) << a.error().Text();
    app_ = *a;
    // Port 0 lets the system pick a free port. The host and cookie depend on that port, so they
    // can only be built after Listen.
    auto srv = net::HttpServer::Listen("127.0.0.1:0", app_->Handler());
    ASSERT_TRUE(srv) << srv.error().Text();
    server_ = std::move(*srv);
    addr_ = server_->Addr();
    port_ = std::to_string(server_->Port());
    host_ = "127.0.0.1:" + port_;
    // A complete header line with its line end, so tests can append further headers directly.
    cookie_ = "Cookie: vt" + port_ + "=" + app_->Token() + "\r\n";
  }
  // The server goes first, so that no request arrives while the engine closes. The null checks
  // cover a start that failed halfway.
  void stop() {
    if (server_) server_->Shutdown(1s);
    server_.reset();
    if (app_) {
      app_->Close();
      // True only once the count of running tasks has dropped to zero; a task that hangs fails the
      // test after five seconds.
      EXPECT_TRUE(app_->WaitTasks(5s));
    }
    app_.reset();
  }

  // An API call as the page makes it.
  RawResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string head = cookie_ + "X-Vantrel: 1\r\nContent-Type: application/json\r\n";
    return RawHTTP(addr_, method, path, host_, head, body);
  }
  // Parses without exceptions: a bad body fails the expectation and shows its text, and the caller
  // gets a discarded value.
  Json json(const RawResponse& r) {
    EXPECT_TRUE(r.body.ends_with("\n")) << r.body;
    Json j = Json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }
  void expectError(const RawResponse& r, int status, const std::string& text) {
    EXPECT_EQ(r.status, status) << r.body;
    // Compares the whole body, so an extra key beside "error" fails as well.
    EXPECT_EQ(r.body, (Json{{"error", text}}).dump() + "\n");
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }

  // Declared first and so destroyed last, after the app that keeps its files there.
  TempDir dir_;
  std::shared_ptr<FakePortal> portal_;
  std::shared_ptr<App> app_;
  std::unique_ptr<net::HttpServer> server_;
  std::string addr_, port_, host_, cookie_;
};

TEST(HostCheck, SplitsTheHostHeader) {
  struct Case {
    const char* header;
    bool allowed;
    const char* cookie;
  };
  // The two functions are independent: a refused host still yields a cookie name. "::1" has no
  // port that can be split off, hence plain "vt", while "127.0.0.1.evil.example" shows that a
  // matching beginning is not enough.
  for (Case c : {
           Case{"127.0.0.1:49731", true, "vt49731"},
           Case{"localhost:8080", true, "vt8080"},
           Case{"127.0.0.1", true, "vt"},
           Case{"localhost", true, "vt"},
           Case{"LOCALHOST:8080", false, "vt8080"},
           Case{"Localhost", false, "vt"},
           Case{"[::1]:8080", false, "vt8080"},
           Case{"::1", false, "vt"},
           Case{"127.0.0.2:8080", false, "vt8080"},
           Case{"127.0.0.1.evil.example:8080", false, "vt8080"},
           Case{"evil.example", false, "vt"},
           Case{"", false, "vt"},
       }) {
    EXPECT_EQ(hostAllowed(c.header), c.allowed) << c.header;
    EXPECT_EQ(cookieName(c.header), c.cookie) << c.header;
  }
}

TEST_F(ApiTest, ThePageAndItsToken) {
  startEngine();
  // Without the cookie "/" answers the small page; the script and style
  // need only the host check.
  RawResponse r = RawHTTP(addr_, "GET", "/", host_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, R"(<p style="font-family:sans-serif">Abre Vantrel desde su icono.</p>)");
  for (const char* path : {"/app.js", "/app.css"}) {
    r = RawHTTP(addr_, "GET", path, host_);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_FALSE(r.body.empty()) << path;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(RawHTTP(addr_, "GET", "/app.js", host_).Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(RawHTTP(addr_, "GET", "/app.css", host_).Header("Content-Type"), "text/css; charset=utf-8");

  // A wrong token is refused on any path; the right one sets the cookie.
  for (std::string k : {std::string("wrong"), app_->Token().substr(1) + "0", app_->Token() + "0"}) {
    // The three values are an unrelated word, a token shifted by one digit but of the right
    // length, and the right token with one digit too many. They exercise both the length test and
    // the byte comparison.
    r = RawHTTP(addr_, "GET", "/?k=" + k, host_);
    EXPECT_EQ(r.status, 403) << k;
    EXPECT_EQ(r.body, "no\n");
    EXPECT_EQ(r.Header("Set-Cookie"), "");
  }
  // "/anything" is not a served path, yet it redirects, because "k" is handled before the path is
  // looked at.
  for (const char* path : {"/", "/anything"}) {
    r = RawHTTP(addr_, "GET", std::string(path) + "?k=" + app_->Token(), host_);
    EXPECT_EQ(r.status, 302) << path;
    EXPECT_EQ(r.Header("Location"), "/");
    EXPECT_EQ(r.Header("Set-Cookie"),
              "vt" + port_ + "=" + app_->Token() + "; Path=/; HttpOnly; SameSite=Strict");
  }
  // An empty "k" is as if there were none.
  EXPECT_EQ(RawHTTP(addr_, "GET", "/?k=", host_).status, 200);

  // With the cookie, the page itself, under its security headers.
  r = RawHTTP(addr_, "GET", "/", host_, cookie_);
  EXPECT_EQ(r.status, 200);
  // The script has to be a separate file, since the policy checked next allows no inline script.
  EXPECT_NE(r.body.find("<script src=\"/app.js\""), std::string::npos) << r.body;
  EXPECT_EQ(r.Header("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self'; connect-src 'self'; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  // These pass the access checks and fail only on the name. "/api" lacks the final slash, so the
  // page handler answers it in plain text instead of JSON.
  for (const char* path : {"/index.html", "/favicon.ico", "/app.js/x", "/api"}) {
    r = RawHTTP(addr_, "GET", path, host_, cookie_);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << path;
  }
}

// Each case spoils one thing and keeps the rest valid, so a refusal can only come from that one
// check.
TEST_F(ApiTest, EveryAccessCheckRefusesAlone) {
  startEngine();
  struct Case {
    const char* name;
    std::string host, head;
    int pageStatus;    // "/" and "/app.js" ask only the host (0: allowed)
    int streamStatus;  // the picture stream asks the host and the cookie
  };
  std::string ok = "X-Vantrel: 1\r\n";
  std::string goodCookie = "Cookie: vt" + port_ + "=" + app_->Token() + "\r\n";
  // The wrong token has 48 characters, like a real one, and fails on its bytes; the short one
  // fails on its length. In the two header cases the stream gives 404: it passed its checks and
  // found no screen.
  std::vector<Case> cases = {
      {"no cookie", host_, ok, 0, 403},
      {"wrong token", host_, "Cookie: vt" + port_ + "=" + std::string(48, 'a') + "\r\n" + ok, 0, 403},
      {"token one digit short", host_, "Cookie: vt" + port_ + "=" + app_->Token().substr(1) + "\r\n" + ok, 0,
       403},
      {"cookie of another port", host_, "Cookie: vt1=" + app_->Token() + "\r\n" + ok, 0, 403},
      {"no header", host_, cookie_, 0, 404},
      {"header not 1", host_, cookie_ + "X-Vantrel: true\r\n", 0, 404},
      {"host in capitals", "LOCALHOST:" + port_, goodCookie + ok, 403, 403},
      {"ipv6 loopback", "[::1]:" + port_, goodCookie + ok, 403, 403},
      {"another name", "vantrel.example:" + port_, goodCookie + ok, 403, 403},
      {"no host", "", goodCookie + ok, 403, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [m, p] :
         {std::pair{"GET", "/api/state"}, std::pair{"POST", "/api/role"}, std::pair{"GET", "/api/nope"}}) {
      RawResponse r =
          RawHTTP(addr_, m, p, c.host, c.head, m == std::string("POST") ? R"({"role":"taller"})" : "");
      // Holds for "/api/nope" too, because access is checked before the route.
      expectError(r, 403, "no autorizado");
    }
    if (c.pageStatus) {
      // The last path carries the right token, and even so a wrong host gets no cookie.
      for (std::string p : {std::string("/"), std::string("/app.js"), "/?k=" + app_->Token()}) {
        RawResponse r = RawHTTP(addr_, "GET", p, c.host, c.head);
        EXPECT_EQ(r.status, c.pageStatus) << p;
        EXPECT_EQ(r.body, "no\n") << p;
        EXPECT_EQ(r.Header("Set-Cookie"), "") << p;
      }
    }
    RawResponse s = RawHTTP(addr_, "GET", "/api/screen/stream", c.host, c.head);
    EXPECT_EQ(s.status, c.streamStatus);
    EXPECT_EQ(s.body, c.streamStatus == 403 ? "no autorizado\n" : "sin pantalla\n");
  }
  // A refused change changed nothing.
  EXPECT_EQ(app_->state().pcRole, "");
  // An accepted role change writes this file, so its absence shows that the refused POST requests
  // never took effect.
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "prefs.json"));
  // localhost is as good as 127.0.0.1, with the cookie of its port.
  RawResponse r = RawHTTP(addr_, "GET", "/api/state", "localhost:" + port_, cookie_ + ok);
  // The cookie name depends on the port alone, so the same cookie line fits both host names.
  EXPECT_EQ(r.status, 200);
}

// Compares the exact text, so key order counts and a new field in the state record must be added
// here. "notice" and the USB "hint" do not appear while they have no text.
TEST_F(ApiTest, TheStateRecordWhenSignedOut) {
  startEngine();
  RawResponse r = call("GET", "/api/state");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  // Every key in its place, lists as [] and absent connections as null.
  EXPECT_EQ(
      r.body,
      R"({"version":"1.1.2","loggedIn":false,"me":null,"email":"","pcRole":"","lastMode":"","station":"Taller Norte",)"
      R"("autoAccept":false,"usb":{"shareReady":false,"connectReady":false},"usbHere":false,"j2534Ready":false,)"
      R"("local":[],"requests":[],"remote":[],"conn":null,"screenConn":null})"
      "\n");
}

// Routes compare the full path, case included: a trailing slash or a capital letter is enough to
// miss. The wrong method on a known path gives the same 404 as an unknown path.
TEST_F(ApiTest, MethodAndPathMustBothMatch) {
  startEngine();
  for (auto [m, p] :
       {std::pair{"GET", "/api/login"}, std::pair{"POST", "/api/state"}, std::pair{"GET", "/api/"},
        std::pair{"PUT", "/api/role"}, std::pair{"POST", "/api/login/"}, std::pair{"POST", "/api/Login"},
        std::pair{"DELETE", "/api/history"}}) {
    expectError(call(m, p, m == std::string("GET") ? "" : "{}"), 404, "no existe");
  }
  // The query is not part of the route.
  EXPECT_EQ(call("GET", "/api/state?x=1").status, 200);
}

TEST_F(ApiTest, SignInThroughTheAPI) {
  startEngine();
  // Bodies that are missing, not JSON, not an object or over the limit
  // reach the route as an empty object.
  std::string big =
      R"({"email":"ana@taller.mx","password":"secreta","pad":")" + std::string(70000, 'x') + "\"}";
  // Each body leaves the email or the password empty: a list is not a string, and blanks are
  // trimmed away. The big one holds a valid login, so it would succeed if it were read.
  for (std::string body : {std::string(""), std::string("not json"), std::string(R"(["ana@taller.mx"])"),
                           std::string(R"({"email":"ana@taller.mx"})"),
                           std::string(R"({"email":["ana@taller.mx"],"password":"secreta"})"),
                           std::string(R"({"email":"   ","password":"secreta"})"), big}) {
    expectError(call("POST", "/api/login", body), 400, "Escribe tu correo y tu contraseña.");
  }
  // The empty fields were refused by the engine itself, without asking the portal.
  EXPECT_EQ(portal_->Calls("login"), 0);
  expectError(call("POST", "/api/login", R"({"email":"ana@taller.mx","password":"mala"})"), 400,
              "Correo o contraseña incorrectos.");
  portal_->SetDown(true);
  expectError(call("POST", "/api/login", R"({"email":"ana@taller.mx","password":"secreta"})"), 400,
              "No hay conexión con el portal. Revisa el internet.");
  portal_->SetDown(false);

  // The blanks around the address are trimmed before the login, and the state shows it without
  // them.
  RawResponse r = call("POST", "/api/login", R"({"email":"  ana@taller.mx ","password":"secreta"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = json(r);
  EXPECT_EQ(j["loggedIn"], true);
  EXPECT_EQ(j["me"], (Json{{"email", "ana@taller.mx"}, {"name", "Ana Taller"}, {"role", "taller"}}));
  EXPECT_EQ(j["email"], "ana@taller.mx");
  EXPECT_TRUE(fs::exists(dir_.path() / "data" / "session.bin"));

  SCOPED_TRACE("sign out");
  r = call("POST", "/api/logout");
  ASSERT_EQ(r.status, 200);
  j = json(r);
  EXPECT_EQ(j["loggedIn"], false);
  EXPECT_EQ(j["me"], nullptr);
  // Signing out drops the session and its file, but the address stays in the preferences.
  EXPECT_EQ(j["email"], "ana@taller.mx");
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "session.bin"));
}

TEST_F(ApiTest, PreferenceRoutes) {
  startEngine();
  expectError(call("POST", "/api/role", R"({"role":"admin"})"), 400, "Elige taller o técnico.");
  expectError(call("POST", "/api/role", R"({"role":"Taller"})"), 400, "Elige taller o técnico.");
  // Blanks around the role are trimmed, whereas the capital letter above was refused.
  EXPECT_EQ(json(call("POST", "/api/role", R"({"role":" taller "})"))["pcRole"], "taller");
  EXPECT_EQ(call("POST", "/api/role", R"({"role":"taller"})").status, 200);

  EXPECT_EQ(json(call("POST", "/api/mode", R"({"mode":"usb"})"))["lastMode"], "usb");
  // A mode that is not accepted is no error here: the answer is still 200 and the earlier "usb"
  // stays. The list in the last body reads as an empty text.
  for (const char* body : {R"({"mode":"j2534"})", R"({"mode":""})", R"({})", R"({"mode":["obd"]})"}) {
    RawResponse r = call("POST", "/api/mode", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(json(r)["lastMode"], "usb") << body;
  }
  EXPECT_EQ(json(call("POST", "/api/prefs", R"({"autoAccept":true})"))["autoAccept"], true);
  // Only a JSON boolean counts; anything else reads as false.
  for (const char* body : {R"({"autoAccept":"true"})", R"({"autoAccept":1})", R"({})"}) {
    // Set to true again in each round, so the false that follows must come from the body under
    // test.
    EXPECT_EQ(json(call("POST", "/api/prefs", R"({"autoAccept":true})"))["autoAccept"], true);
    EXPECT_EQ(json(call("POST", "/api/prefs", body))["autoAccept"], false) << body;
  }
  // Pins the file as text, with its key order and indentation. The email is empty because nobody
  // signed in during this test.
  EXPECT_EQ(*base::ReadTextFile(dir_.path() / "data" / "prefs.json", 4096),
            "{\n  \"role\": \"taller\",\n  \"email\": \"\",\n  \"shared\": {},\n  \"autoAccept\": false,\n"
            "  \"lastMode\": \"usb\"\n}");
}

// Calls each route while its device, request or connection does not exist. Kick, disconnect and
// dismiss then succeed with nothing to do; the others explain what is missing.
TEST_F(ApiTest, RoutesWhoseObjectIsAbsent) {
  auto usb = std::make_shared<FakeUSB>();
  bool installed = false;
  Options o;
  o.USB = usb;
  o.J2534Ready = [] { return true; };
  o.J2534Install = [&] {
    installed = true;
    return base::Status{};
  };
  startEngine(o);
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string err;  // empty: the state record
  };
  // Order matters inside some routes. The note " bat " is refused for its text, while "medí 12.6
  // V" gets past that test and fails only for want of a connection. Connecting while signed out is
  // refused before the device is looked up.
  std::vector<Case> cases = {
      {"/api/share", R"({"id":"o-b1a44a99b5c5","on":"true"})", 400,
       "Ese aparato ya no está conectado a esta computadora."},
      {"/api/answer", R"({"id":"r1","accept":true})", 400, "Esa solicitud ya no está."},
      {"/api/kick", R"({"id":"o-b1a44a99b5c5"})", 200, ""},
      {"/api/connect", R"({"station":"ab","id":"o-1"})", 400, "Entra primero con tu correo y contraseña."},
      {"/api/disconnect", R"({"mode":"screen"})", 200, ""},
      {"/api/disconnect", R"({})", 200, ""},
      {"/api/dismiss", "", 200, ""},
      {"/api/gate/note", R"({"note":" bat "})", 400,
       "Escribe por qué sigues (por ejemplo: «medí 12.6 V con el voltímetro»)."},
      {"/api/gate/note", R"({"note":"medí 12.6 V"})", 400, "No estás conectado a un escáner."},
      {"/api/usb/install", R"({"side":"both"})", 400, "lado no válido"},
      {"/api/usb/install", R"({"side":"share"})", 200, ""},
      {"/api/usb/install", R"({"side":"connect"})", 400, "No se pudo instalar el componente USB."},
      {"/api/j2534/install", "", 200, ""},
  };
  for (const auto& c : cases) {
    RawResponse r = call("POST", c.path, c.body);
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 200) << c.path << " " << r.body;
      // "loggedIn" is part of the state record and of no error answer, so it tells the two apart.
      EXPECT_TRUE(json(r).contains("loggedIn")) << c.path;
    } else {
      SCOPED_TRACE(c.path);
      expectError(r, c.status, c.err);
    }
  }
  // "both" is missing because it was refused before reaching the driver; "connect" is listed
  // although its install failed.
  EXPECT_EQ(usb->installed, (std::vector<std::string>{"share", "connect"}));
  EXPECT_TRUE(installed);
  Json st = json(call("GET", "/api/state"));
  EXPECT_EQ(st["usb"],
            (Json{{"shareReady", true}, {"connectReady", false}, {"hint", "falta el componente"}}));
  EXPECT_EQ(st["usbHere"], true);
  EXPECT_EQ(st["j2534Ready"], true);

  // Answered with the short record, not the state, and accepted even though no screen is
  // connected.
  RawResponse r = call("POST", "/api/screen/input", R"({"kind":"move","x":0.5,"y":0.5})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");

  // Signed in, a device that is not listed is not shared.
  portal_->AddUser("luis@x.mx", "clave", "Luis");
  ASSERT_EQ(call("POST", "/api/login", R"({"email":"luis@x.mx","password":"clave"})").status, 200);
  // The same request as in the table, now past the sign-in check, so the error is a different one.
  expectError(call("POST", "/api/connect", R"({"station":"ab","id":"o-1"})"), 400,
              "Ese aparato ya no está compartido.");

  // The picture stream needs a screen connection.
  r = RawHTTP(addr_, "GET", "/api/screen/stream?t=1", host_, cookie_);
  // This 404 comes from the engine's stream code after the access checks passed; the query plays
  // no part in matching the path.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "sin pantalla\n");
}

// No USB driver and no J2534 hooks are given here, so installing must fail with a readable message
// and not reach for a missing object.
TEST_F(ApiTest, RoutesWithoutTheirShellOperations) {
  startEngine();
  expectError(call("POST", "/api/usb/install", R"({"side":"share"})"), 400,
              "USB compartido funciona en Windows.");
  expectError(call("POST", "/api/j2534/install"), 400,
              "El escáner virtual se instala en la computadora con Windows.");
  EXPECT_EQ(json(call("GET", "/api/state"))["j2534Ready"], false);
}

TEST_F(ApiTest, NoticeIsShownUntilDismissed) {
  startEngine();
  app_->SetNotice("Tu sesión se cerró. Entra de nuevo con tu correo y contraseña.");
  EXPECT_EQ(json(call("GET", "/api/state"))["notice"],
            "Tu sesión se cerró. Entra de nuevo con tu correo y contraseña.");
  // The key itself disappears; it is not left behind as an empty text.
  EXPECT_FALSE(json(call("POST", "/api/dismiss")).contains("notice"));
}

TEST_F(ApiTest, History) {
  startEngine();
  RawResponse r = call("GET", "/api/history");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"sessions\":[]}\n");
  // Signed out, the empty list is answered without asking the portal.
  EXPECT_EQ(portal_->Calls("history"), 0);

  ASSERT_EQ(call("POST", "/api/login", R"({"email":"ana@taller.mx","password":"secreta"})").status, 200);
  EXPECT_EQ(call("GET", "/api/history").body, "{\"sessions\":[]}\n");
  {
    // The server's threads read this list while answering, so it is changed under the portal's
    // lock, which is released before the next call.
    std::lock_guard lk(portal_->mu);
    // The second session has no end time and must come out as null, not as 0 or a missing key.
    portal_->history = {
        {"Luis", "obd", "Carro de práctica", "1FTFW1E50NFA00001", 1700000000000, 1700000600000},
        {"Eva", "usb", "Programador", "", 1700000700000, std::nullopt}};
  }
  Json j = json(call("GET", "/api/history"));
  EXPECT_EQ(
      j.dump(),
      R"({"sessions":[{"techName":"Luis","mode":"obd","device":"Carro de práctica","vin":"1FTFW1E50NFA00001",)"
      R"("startedAt":1700000000000,"endedAt":1700000600000},{"techName":"Eva","mode":"usb","device":"Programador",)"
      R"("vin":"","startedAt":1700000700000,"endedAt":null}]})");

  portal_->SetDown(true);
  r = call("GET", "/api/history");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(json(r)["error"].get<std::string>().find("connection refused") != std::string::npos) << r.body;
  // An unreachable portal is only reported. The user stays signed in, unlike with the expired
  // session below.
  EXPECT_TRUE(app_->state().loggedIn);

  // An expired session signs the user out.
  portal_->SetDown(false);
  {
    std::lock_guard lk(portal_->mu);
    // With its sessions gone, the portal no longer knows the engine's session and treats it as
    // expired.
    portal_->sessions.clear();
  }
  r = call("GET", "/api/history");
  expectError(r, 400, "tu sesión se cerró; entra de nuevo");
  Json st = json(call("GET", "/api/state"));
  EXPECT_EQ(st["loggedIn"], false);
  // The notice is separate from the error answer: it stays in the state, so the page can still
  // show it on later reads.
  EXPECT_EQ(st["notice"], "Tu sesión se cerró. Entra de nuevo con tu correo y contraseña.");
}

TEST_F(ApiTest, TextsThatAreNotUtf8DoNotBreakTheAnswer) {
  startEngine();
  // The byte 0xFF never occurs in valid UTF-8. With the JSON library's default strict setting,
  // writing it out would throw instead of giving an answer.
  app_->SetNotice(std::string("aviso \xff roto"));
  RawResponse r = call("GET", "/api/state");
  EXPECT_EQ(r.status, 200);
  // EF BF BD is U+FFFD, the replacement character: one bad byte becomes one such character and the
  // text around it survives.
  EXPECT_EQ(json(r)["notice"], "aviso \xEF\xBF\xBD roto");
}

}  // namespace
}  // namespace vantrel::engine
