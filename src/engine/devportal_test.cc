// The engine against the dev portal (a real portal server on 127.0.0.1)
// through the real portal client, and against portals that misbehave.
#include <gtest/gtest.h>

#include <regex>

#include "base/file.h"
#include "devportal.h"
#include "engine/app.h"
#include "engine/testing/engine_testing.h"
#include "platform/protect.h"
#include "users.h"

namespace vantrel::engine {
namespace {

using namespace std::chrono_literals;
using testing::RawHTTP;
using testing::RawResponse;
using testing::TempDir;
namespace fs = std::filesystem;

// Passes every call to the real portal client, and lets a test hold the
// answers to "who am I" for one session until it releases them.
class HeldPortal : public portal::API {
 public:
  explicit HeldPortal(std::shared_ptr<portal::API> real) : real_(std::move(real)) {}
  // Holds the calls for `sid` (empty: none).
  void Hold(std::string sid) {
    std::lock_guard lk(mu_);
    hold_ = std::move(sid);
    cv_.notify_all();
  }
  bool WaitHeld(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return held_ >= n; });
  }

  base::Result<std::string> Login(const std::string& e, const std::string& p) override {
    return real_->Login(e, p);
  }
  base::Result<portal::Me> WhoAmI(const std::string& sid) override {
    {
      std::unique_lock lk(mu_);
      if (!hold_.empty() && hold_ == sid) {
        ++held_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return hold_ != sid; });
      }
    }
    return real_->WhoAmI(sid);
  }
  base::Status Logout(const std::string& sid) override { return real_->Logout(sid); }
  base::Result<portal::LinkStationResult> LinkStation(const std::string& s, const std::string& k,
                                                      const std::string& n,
                                                      const std::vector<portal::LinkDevice>& d) override {
    return real_->LinkStation(s, k, n, d);
  }
  base::Status LinkStop(const std::string& s, const std::string& k) override { return real_->LinkStop(s, k); }
  base::Status LinkAnswer(const std::string& s, const std::string& id, const std::string& k,
                          bool a) override {
    return real_->LinkAnswer(s, id, k, a);
  }
  base::Status LinkEnd(const std::string& s, const std::string& id, const std::string& v) override {
    return real_->LinkEnd(s, id, v);
  }
  base::Result<std::vector<portal::RemoteDevice>> LinkDevices(const std::string& s) override {
    return real_->LinkDevices(s);
  }
  base::Result<std::vector<portal::HistoryEntry>> LinkHistory(const std::string& s) override {
    return real_->LinkHistory(s);
  }
  base::Result<portal::LinkConnectResult> LinkConnect(const std::string& s, const std::string& st,
                                                      const std::string& d, const std::string& k) override {
    return real_->LinkConnect(s, st, d, k);
  }
  base::Result<std::string> LinkRequestStatus(const std::string& s, const std::string& id) override {
    return real_->LinkRequestStatus(s, id);
  }

 private:
  std::shared_ptr<portal::API> real_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string hold_;
  int held_ = 0;
};

// The dev portal runs in this process, or, when VANTREL_DEVPORTAL names
// one, is that native server (the Windows build under Wine uses one; its
// users are the two below with the password "secreta"). Tests that stop or
// replace the portal need their own and are skipped against a shared one.
class DevPortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    portal::SetCallTimeoutForTest(3s);
    if (const char* ext = std::getenv("VANTREL_DEVPORTAL"); ext && *ext) {
      external_ = ext;
      return;
    }
    // Users with a cheap password hash: the real iteration count would make
    // every sign-in here take a noticeable time.
    std::vector<devportal::User> users;
    for (auto [email, name, role] : {std::tuple{"ana@taller.mx", "Ana Taller", "taller"},
                                     std::tuple{"luis@tecnicos.mx", "Luis Técnico", "tecnico"}}) {
      auto h = devportal::HashPassword("secreta", 1000);
      ASSERT_TRUE(h);
      users.push_back({email, name, role, {"Taller Norte"}, *h});
    }
    usersFile_ = dir_.path() / "users.json";
    ASSERT_TRUE(devportal::SaveUsers(usersFile_, users));
  }
  void TearDown() override {
    stopEngine();
    stopPortal();
    portal::SetCallTimeoutForTest(15s);
  }

  // The dev portal on 127.0.0.1 (any port, or the one given); a portal
  // started before keeps its users and sessions.
  void startPortal(const std::string& listen = "127.0.0.1:0") {
    if (!external_.empty()) {
      base_ = external_;
      return;
    }
    if (!devportal_) {
      devportal::Options o;
      o.users_file = usersFile_;
      o.relay = "127.0.0.1:1";
      auto p = devportal::Portal::New(o);
      ASSERT_TRUE(p) << p.error().Text();
      devportal_ = std::move(*p);
    }
    auto srv = net::HttpServer::Listen(listen, devportal_->Handler());
    ASSERT_TRUE(srv) << srv.error().Text();
    portalSrv_ = std::move(*srv);
    base_ = "http://" + portalSrv_->Addr();
  }
  void stopPortal() {
    if (portalSrv_) portalSrv_->Shutdown(1s);
    portalSrv_.reset();
  }

  // With `holdSid`, "who am I" for that session is held from the start.
  void startEngine(const std::string& holdSid = "") {
    Options o;
    o.DataDir = dir_.str("data");
    o.Version = "1.1.2";
    o.PortalBase = base_;
    o.Testing.SessionRetryFirst = 20ms;
    o.Testing.SessionRetryMax = 80ms;
    o.Logf = [this](std::string_view line) {
      std::lock_guard lk(logMu_);
      log_.emplace_back(line);
      logCv_.notify_all();
    };
    held_ = std::make_shared<HeldPortal>(portal::NewClient(base_));
    held_->Hold(holdSid);
    o.Portal = held_;
    auto a = New(o);
    ASSERT_TRUE(a) << a.error().Text();
    app_ = *a;
    auto srv = net::HttpServer::Listen("127.0.0.1:0", app_->Handler());
    ASSERT_TRUE(srv);
    engineSrv_ = std::move(*srv);
    port_ = std::to_string(engineSrv_->Port());
  }
  void stopEngine() {
    if (engineSrv_) engineSrv_->Shutdown(1s);
    engineSrv_.reset();
    if (app_) {
      app_->Close();
      EXPECT_TRUE(app_->WaitTasks(5s));
    }
    app_.reset();
  }

  // The page's way in: the first address sets the cookie, then API calls.
  std::string cookie() {
    RawResponse r = RawHTTP(engineSrv_->Addr(), "GET", "/?k=" + app_->Token(), "127.0.0.1:" + port_);
    EXPECT_EQ(r.status, 302);
    std::string c = r.Header("Set-Cookie");
    return "Cookie: " + c.substr(0, c.find(';')) + "\r\n";
  }
  RawResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    return RawHTTP(engineSrv_->Addr(), method, path, "127.0.0.1:" + port_,
                   cookie() + "X-Vantrel: 1\r\nContent-Type: application/json\r\n", body);
  }
  Json json(const RawResponse& r) { return Json::parse(r.body, nullptr, false); }
  RawResponse signIn(const std::string& email = "ana@taller.mx", const std::string& pw = "secreta") {
    return call("POST", "/api/login", Json{{"email", email}, {"password", pw}}.dump());
  }
  bool exists(const char* name) { return fs::exists(dir_.path() / "data" / name); }
  bool shared() const { return !external_.empty(); }
  std::vector<int> loggedWaits() {
    std::lock_guard lk(logMu_);
    return waitsLocked();
  }
  // Waits until the start-up check has logged `n` waits.
  bool waitForWaits(size_t n) {
    std::unique_lock lk(logMu_);
    return logCv_.wait_for(lk, 10s, [&] { return waitsLocked().size() >= n; });
  }
  std::vector<int> waitsLocked() {
    std::vector<int> out;
    std::regex re("vantrel: session check: .*; trying again in ([0-9]+) ms");
    for (const auto& l : log_) {
      std::smatch m;
      if (std::regex_match(l, m, re)) out.push_back(std::stoi(m[1]));
    }
    return out;
  }

  TempDir dir_;
  std::string external_;
  fs::path usersFile_;
  std::unique_ptr<devportal::Portal> devportal_;
  std::unique_ptr<net::HttpServer> portalSrv_;
  std::string base_;
  std::shared_ptr<App> app_;
  std::shared_ptr<HeldPortal> held_;
  std::unique_ptr<net::HttpServer> engineSrv_;
  std::string port_;
  std::mutex logMu_;
  std::condition_variable logCv_;
  std::vector<std::string> log_;
};

TEST_F(DevPortalTest, SignInReadTheStateAndSignOut) {
  startPortal();
  startEngine();
  RawResponse r = signIn("ana@taller.mx", "mala");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json(r)["error"], "Correo o contraseña incorrectos.");
  EXPECT_FALSE(exists("session.bin"));

  r = signIn();
  ASSERT_EQ(r.status, 200) << r.body;
  Json st = json(call("GET", "/api/state"));
  EXPECT_EQ(st["loggedIn"], true);
  EXPECT_EQ(st["me"]["email"], "ana@taller.mx");
  EXPECT_EQ(st["me"]["name"], "Ana Taller");
  EXPECT_EQ(st["email"], "ana@taller.mx");
  EXPECT_TRUE(exists("session.bin"));
  EXPECT_EQ(call("GET", "/api/history").body, "{\"sessions\":[]}\n");

  // Choosing the role keeps it in prefs.json, in the file's own format.
  // (A technician computer: a shop's station loop would keep a task busy.)
  EXPECT_EQ(json(call("POST", "/api/role", R"({"role":"tecnico"})"))["pcRole"], "tecnico");
  EXPECT_EQ(*base::ReadTextFile(dir_.path() / "data" / "prefs.json", 4096),
            "{\n  \"role\": \"tecnico\",\n  \"email\": \"ana@taller.mx\",\n  \"shared\": {},\n  "
            "\"autoAccept\": false,\n"
            "  \"lastMode\": \"\"\n}");

  // The next start signs in with the saved session.
  stopEngine();
  startEngine();
  // The check of the saved session ends once the portal confirms it.
  ASSERT_TRUE(app_->WaitTasks(5s));
  EXPECT_EQ(json(call("GET", "/api/state"))["me"]["name"], "Ana Taller");

  r = call("POST", "/api/logout");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json(r)["loggedIn"], false);
  EXPECT_FALSE(exists("session.bin"));
}

TEST_F(DevPortalTest, SignOutWorksWithThePortalGone) {
  if (shared()) GTEST_SKIP() << "stops the portal";
  startPortal();
  startEngine();
  ASSERT_EQ(signIn().status, 200);
  stopPortal();
  RawResponse r = call("POST", "/api/logout");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json(r)["loggedIn"], false);
  EXPECT_EQ(json(r)["email"], "ana@taller.mx");
  EXPECT_FALSE(exists("session.bin"));
  // Signing in again while the portal is away says so.
  r = signIn();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json(r)["error"], "No hay conexión con el portal. Revisa el internet.");
}

TEST_F(DevPortalTest, ASessionThePortalDoesNotKnowSignsOut) {
  startPortal();
  fs::create_directories(dir_.path() / "data");
  auto blob = platform::Protect(base::AsBytes(std::string_view("0123456789abcdef0123456789abcdef")));
  ASSERT_TRUE(blob);
  ASSERT_TRUE(base::WriteFile(dir_.path() / "data" / "session.bin", *blob));
  startEngine();
  ASSERT_TRUE(app_->WaitTasks(5s));
  Json st = json(call("GET", "/api/state"));
  EXPECT_EQ(st["me"], nullptr);
  EXPECT_EQ(st["notice"], "Tu sesión se cerró. Entra de nuevo con tu correo y contraseña.");
  EXPECT_FALSE(exists("session.bin"));
}

TEST_F(DevPortalTest, TheStartUpCheckWaitsForThePortalToComeBack) {
  if (shared()) GTEST_SKIP() << "stops the portal";
  startPortal();
  startEngine();
  ASSERT_EQ(signIn().status, 200);
  std::string addr = portalSrv_->Addr();
  stopEngine();
  stopPortal();

  // The portal is down at start: the user stays signed in with the saved
  // e-mail while the check backs off ...
  startEngine();
  ASSERT_TRUE(waitForWaits(4));
  Json st = json(call("GET", "/api/state"));
  EXPECT_EQ(st["loggedIn"], true);
  EXPECT_EQ(st["me"], (Json{{"email", "ana@taller.mx"}, {"name", ""}, {"role", ""}}));
  std::vector<int> waits = loggedWaits();
  waits.resize(4);
  EXPECT_EQ(waits, (std::vector<int>{20, 40, 80, 80}));

  // ... until the portal is back at its address and confirms the user.
  startPortal(addr);
  // The check task ending is the event: one that went on retrying would
  // never end.
  ASSERT_TRUE(app_->WaitTasks(5s));
  ASSERT_TRUE(app_->state().me);
  EXPECT_EQ(app_->state().me->name, "Ana Taller");
  EXPECT_TRUE(exists("session.bin"));
}

TEST_F(DevPortalTest, SigningOutAndInDuringTheCheckDiscardsIt) {
  startPortal();
  startEngine();
  ASSERT_EQ(signIn().status, 200);
  std::string oldSid =
      base::AsString(*platform::Unprotect(*base::ReadFile(dir_.path() / "data" / "session.bin", 4096)));
  stopEngine();

  // The check of the saved session is held at the portal ...
  startEngine(oldSid);
  ASSERT_TRUE(held_->WaitHeld(1));
  // ... while the user signs out (ending that session at the portal) and
  // another user signs in.
  ASSERT_EQ(call("POST", "/api/logout").status, 200);
  ASSERT_EQ(signIn("luis@tecnicos.mx").status, 200);
  // The old check now hears that its session is gone: stale, so ignored.
  held_->Hold("");
  ASSERT_TRUE(app_->WaitTasks(5s));
  Json st = json(call("GET", "/api/state"));
  EXPECT_EQ(st["loggedIn"], true);
  EXPECT_EQ(st["me"]["name"], "Luis Técnico");
  EXPECT_FALSE(st.contains("notice"));
  EXPECT_TRUE(exists("session.bin"));
}

// A portal that misbehaves in one of a few ways.
class BadPortal {
 public:
  enum class Mode { kSlow, kHTML, kHuge, kGarbage };
  explicit BadPortal(Mode m) {
    auto srv = net::HttpServer::Listen("127.0.0.1:0", [m](net::HttpRequest& r, net::HttpResponseWriter& w) {
      switch (m) {
        case Mode::kSlow:
          r.ctx->Wait(30s);
          return;
        case Mode::kHTML:
          w.Headers().Set("Content-Type", "text/html");
          w.WriteHeader(500);
          (void)w.Write("<html><body>Internal Server Error</body></html>");
          return;
        case Mode::kHuge: {
          w.Headers().Set("Set-Cookie", "sid=abc");
          std::string chunk(64 * 1024, ' ');
          (void)w.Write("{\"me\":{\"email\":\"x\"},\"pad\":\"");
          for (int i = 0; i < 40; ++i) {
            if (!w.Write(chunk)) return;
          }
          (void)w.Write("\"}");
          return;
        }
        case Mode::kGarbage:
          w.Headers().Set("Set-Cookie", "sid=abc");
          (void)w.Write("<!doctype html><p>portal</p>");
          return;
      }
    });
    EXPECT_TRUE(srv);
    srv_ = std::move(*srv);
  }
  ~BadPortal() { srv_->Shutdown(100ms); }
  std::string Base() const { return "http://" + srv_->Addr(); }

 private:
  std::unique_ptr<net::HttpServer> srv_;
};

TEST_F(DevPortalTest, APortalThatMisbehavesNeverHangsTheEngine) {
  if (shared()) GTEST_SKIP() << "runs portals of its own";
  portal::SetCallTimeoutForTest(300ms);
  struct Case {
    BadPortal::Mode mode;
    std::string err;  // a prefix of the sign-in error
  };
  for (const auto& c : {Case{BadPortal::Mode::kSlow, "No hay conexión con el portal. Revisa el internet."},
                        Case{BadPortal::Mode::kHTML, "portal: HTTP 500"}, Case{BadPortal::Mode::kHuge, ""},
                        Case{BadPortal::Mode::kGarbage, ""}}) {
    BadPortal bad(c.mode);
    base_ = bad.Base();
    startEngine();
    auto t0 = base::Clock::now();
    RawResponse r = signIn();
    EXPECT_LT(base::Clock::now() - t0, 5s);
    EXPECT_EQ(r.status, 400) << r.body;
    std::string err = json(r)["error"].get<std::string>();
    EXPECT_FALSE(err.empty());
    if (!c.err.empty()) {
      EXPECT_EQ(err, c.err);
    }
    // Nothing was stored, and the engine still answers.
    EXPECT_EQ(json(call("GET", "/api/state"))["loggedIn"], false);
    EXPECT_FALSE(exists("session.bin"));
    stopEngine();
  }
}

}  // namespace
}  // namespace vantrel::engine
