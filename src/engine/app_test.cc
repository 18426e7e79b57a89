// The engine object: identity, token, preferences, saved session, the
// start-up check and sign-in/out, with a portal the test controls.
#include "engine/app.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/file.h"
#include "engine/testing/engine_testing.h"
#include "platform/protect.h"

namespace vantrel::engine {
namespace {

using namespace std::chrono_literals;
using portal::testing::FakePortal;
using testing::Engines;
using testing::TempDir;
namespace fs = std::filesystem;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    portal_ = std::make_shared<FakePortal>();
    portal_->AddUser("ana@taller.mx", "secreta", "Ana Taller");
  }
  void TearDown() override { engines_.CloseAll(5s); }

  Options options() {
    Options o;
    o.DataDir = dir_.str("data");
    o.Version = "1.1.2";
    o.Portal = portal_;
    o.Testing.SessionRetryFirst = 20ms;
    o.Testing.SessionRetryMax = 80ms;
    o.Logf = [this](std::string_view line) {
      std::lock_guard lk(logMu_);
      log_.emplace_back(line);
    };
    return o;
  }
  std::shared_ptr<App> start(Options o) { return engines_.Start(std::move(o)); }
  std::shared_ptr<App> start() { return start(options()); }
  std::string file(const char* name) {
    auto t = base::ReadTextFile(dir_.path() / "data" / name, 1 << 20);
    return t ? *t : "<missing>";
  }
  bool exists(const char* name) { return fs::exists(dir_.path() / "data" / name); }
  std::vector<std::string> logLines() {
    std::lock_guard lk(logMu_);
    return log_;
  }

  TempDir dir_;
  std::shared_ptr<FakePortal> portal_;
  Engines engines_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

#ifndef _WIN32
fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }
#endif

TEST_F(EngineTest, StartMakesTheIdentityOnceAndATokenEachTime) {
  Options o = options();
  o.DataDir = dir_.str("a/b/data");
  auto a = start(o);
  ASSERT_TRUE(a);
  fs::path key = dir_.path() / "a" / "b" / "data" / "identity.key";
  std::string text = *base::ReadTextFile(key, 1000);
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{128}"))) << text;
  EXPECT_EQ(a->PublicKey(), text.substr(64));
  EXPECT_TRUE(std::regex_match(a->Token(), std::regex("[0-9a-f]{48}")));
#ifndef _WIN32
  EXPECT_EQ(mode(key), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(key.parent_path()), fs::perms::owner_all);
#endif
  auto b = start(o);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->PublicKey(), a->PublicKey());
  EXPECT_NE(b->Token(), a->Token());
  EXPECT_EQ(*base::ReadTextFile(key, 1000), text);
}

TEST_F(EngineTest, IdentityFileForms) {
  auto good = securechan::GenerateIdentity();
  ASSERT_TRUE(good);
  std::string hex = securechan::EncodeKey(good->private_key);
  struct Case {
    const char* name;
    std::string content;
    std::string err;  // empty: accepted, with the key's public half
  };
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<Case> cases = {
      {"line end and spaces", "  " + hex + "\r\n", ""},
      {"upper case", upper, ""},
      {"63 bytes", hex.substr(0, 126), "securechan: private key must be 64 bytes, got 63"},
      {"not hex", "zz" + hex.substr(2), "securechan: bad private key hex: "},
  };
  for (const auto& c : cases) {
    fs::path data = dir_.path() / c.name;
    fs::create_directories(data);
    ASSERT_TRUE(base::WriteFile(data / "identity.key", c.content));
    Options o = options();
    o.DataDir = data.string();
    auto a = New(o);
    if (c.err.empty()) {
      ASSERT_TRUE(a) << c.name << ": " << a.error().Text();
      EXPECT_EQ((*a)->PublicKey(), securechan::EncodeKey(good->public_key)) << c.name;
      (*a)->Close();
    } else {
      ASSERT_FALSE(a) << c.name;
      EXPECT_TRUE(a.error().Text().starts_with(c.err)) << c.name << ": " << a.error().Text();
      // A key that does not decode is never replaced.
      EXPECT_EQ(*base::ReadTextFile(data / "identity.key", 1000), c.content) << c.name;
    }
  }
}

TEST_F(EngineTest, StartFailsWhenTheDataFolderCannotBeMade) {
  ASSERT_TRUE(base::WriteFile(dir_.path() / "file", std::string_view("x")));
  Options o = options();
  o.DataDir = (dir_.path() / "file" / "data").string();
  EXPECT_FALSE(New(o));
}

TEST_F(EngineTest, PrefsThatDoNotDecodeGiveDefaultsAndAreRewritten) {
  fs::create_directories(dir_.path() / "data");
  ASSERT_TRUE(
      base::WriteFile(dir_.path() / "data" / "prefs.json", std::string_view("{\"role\": \"taller\",")));
  auto a = start();
  stateView v = a->state();
  EXPECT_EQ(v.pcRole, "");
  EXPECT_EQ(v.email, "");
  ASSERT_TRUE(a->setRole("tecnico"));
  EXPECT_EQ(file("prefs.json"),
            "{\n  \"role\": \"tecnico\",\n  \"email\": \"\",\n  \"shared\": {},\n  \"autoAccept\": false,\n"
            "  \"lastMode\": \"\"\n}");
#ifndef _WIN32
  EXPECT_EQ(mode(dir_.path() / "data" / "prefs.json"), fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(EngineTest, SignInSavesAProtectedSessionThatTheNextStartChecks) {
  auto a = start();
  ASSERT_TRUE(a->login("ana@taller.mx", "secreta"));
  stateView v = a->state();
  EXPECT_TRUE(v.loggedIn);
  ASSERT_TRUE(v.me);
  EXPECT_EQ(v.me->name, "Ana Taller");
  EXPECT_EQ(v.email, "ana@taller.mx");

  auto blob = base::ReadFile(dir_.path() / "data" / "session.bin", 1 << 20);
  ASSERT_TRUE(blob);
  EXPECT_EQ(base::AsString(*blob).find("sid-1"), std::string::npos) << "the session is stored in the clear";
  EXPECT_EQ(base::AsString(*platform::Unprotect(*blob)), "sid-1");
#ifndef _WIN32
  EXPECT_EQ(mode(dir_.path() / "data" / "session.bin"), fs::perms::owner_read | fs::perms::owner_write);
#endif
  a->Close();

  // The next start is signed in at once; until the portal confirms the
  // user, "me" holds only the saved e-mail.
  portal_->holdWhoAmI = true;
  auto b = start();
  v = b->state();
  EXPECT_TRUE(v.loggedIn);
  ASSERT_TRUE(v.me);
  EXPECT_EQ(v.me->email, "ana@taller.mx");
  EXPECT_EQ(v.me->name, "");
  {
    std::lock_guard lk(portal_->mu);
    portal_->holdWhoAmI = false;
  }
  portal_->cv.notify_all();
  // The check ends once the portal confirms the user.
  ASSERT_TRUE(b->WaitTasks(5s));
  EXPECT_EQ(b->state().me->name, "Ana Taller");
}

TEST_F(EngineTest, ARejectedSavedSessionSignsOut) {
  // A session the portal no longer knows answers as expired ("me": null).
  fs::create_directories(dir_.path() / "data");
  auto blob = platform::Protect(base::AsBytes(std::string_view("sid-gone")));
  ASSERT_TRUE(blob);
  ASSERT_TRUE(base::WriteFile(dir_.path() / "data" / "session.bin", *blob));
  auto a = start();
  ASSERT_TRUE(a->WaitTasks(5s));
  stateView v = a->state();
  EXPECT_FALSE(v.loggedIn);
  EXPECT_FALSE(v.me);
  EXPECT_EQ(v.notice, "Tu sesión se cerró. Entra de nuevo con tu correo y contraseña.");
  EXPECT_FALSE(exists("session.bin"));
}

TEST_F(EngineTest, ASessionFileThatDoesNotUnprotectIsSignedOut) {
  struct Case {
    const char* name;
    std::string content;
  };
  for (const auto& c : {Case{"empty", ""}, Case{"foreign", "written somewhere else, never protected here"}}) {
    fs::create_directories(dir_.path() / "data");
    ASSERT_TRUE(base::WriteFile(dir_.path() / "data" / "session.bin", c.content));
    int before = portal_->WhoAmICalls();
    auto a = start();
    EXPECT_FALSE(a->state().loggedIn) << c.name;
    EXPECT_EQ(portal_->WhoAmICalls(), before) << c.name;
    a->Close();
  }
}

TEST_F(EngineTest, StartUpCheckBacksOffWhileThePortalIsDown) {
  auto a = start();
  ASSERT_TRUE(a->login("ana@taller.mx", "secreta"));
  a->Close();
  portal_->SetDown(true);
  auto b = start();
  ASSERT_TRUE(portal_->WaitFor([&] { return portal_->whoCalls.size() >= 7; }));
  std::vector<base::TimePoint> calls;
  {
    std::lock_guard lk(portal_->mu);
    calls = portal_->whoCalls;
  }
  // Still signed in with the saved session while the portal is away.
  EXPECT_TRUE(b->state().loggedIn);
  // The waits double from the first and stop growing at the most.
  std::vector<int> want = {20, 40, 80, 80, 80};
  std::vector<int> logged;
  std::regex re("vantrel: session check: .*connection refused; trying again in ([0-9]+) ms");
  for (const auto& l : logLines()) {
    std::smatch m;
    if (std::regex_match(l, m, re)) logged.push_back(std::stoi(m[1]));
  }
  ASSERT_GE(logged.size(), want.size());
  logged.resize(want.size());
  EXPECT_EQ(logged, want);
  // calls[0] is the sign-in's own check; the start-up check begins at [1].
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_GE(calls[i + 2] - calls[i + 1], std::chrono::milliseconds(want[i]) - 2ms) << i;
  }
  // Once the portal answers, the user is confirmed and the retries end.
  portal_->SetDown(false);
  // The check task ending is the event: a check that went on retrying
  // would never end.
  ASSERT_TRUE(b->WaitTasks(5s));
  ASSERT_TRUE(b->state().me);
  EXPECT_EQ(b->state().me->name, "Ana Taller");
}

TEST_F(EngineTest, CloseEndsTheRetries) {
  auto a = start();
  ASSERT_TRUE(a->login("ana@taller.mx", "secreta"));
  a->Close();
  portal_->SetDown(true);
  Options o = options();
  o.Testing.SessionRetryFirst = 10s;
  auto b = start(o);
  ASSERT_TRUE(portal_->WaitFor([&] { return portal_->whoCalls.size() >= 2; }));
  b->Close();
  EXPECT_TRUE(b->WaitTasks(2s));
}

TEST_F(EngineTest, SigningOutAndInWhileTheCheckRunsDiscardsItsAnswer) {
  auto a = start();
  ASSERT_TRUE(a->login("ana@taller.mx", "secreta"));
  a->Close();
  portal_->AddUser("beto@taller.mx", "otra", "Beto");

  // The check of the saved session is held at the portal ...
  {
    std::lock_guard lk(portal_->mu);
    portal_->holdWhoAmI = true;
  }
  auto b = start();
  ASSERT_TRUE(portal_->WaitFor([&] { return portal_->whoCalls.size() >= 2; }));
  // ... while the user signs out (offline) and another user signs in.
  b->logout();
  {
    std::lock_guard lk(portal_->mu);
    portal_->holdWhoAmI = false;
    // The held check now sees its session as expired: stale, so ignored.
    portal_->sessions.erase("sid-1");
  }
  portal_->cv.notify_all();
  ASSERT_TRUE(b->login("beto@taller.mx", "otra"));
  ASSERT_TRUE(b->WaitTasks(5s));
  stateView v = b->state();
  EXPECT_TRUE(v.loggedIn);
  ASSERT_TRUE(v.me);
  EXPECT_EQ(v.me->name, "Beto");
  EXPECT_EQ(v.notice, "");
  EXPECT_TRUE(exists("session.bin"));
}

// The preferences and the saved session are written on the side: a write
// that fails leaves the operation a success (the change holds for this run)
// and leaves a line in the log.
TEST_F(EngineTest, FailedWritesAreLoggedAndTheOperationsGoOn) {
  auto a = start();
  // The data folder goes away under the engine: every write into it fails.
  fs::remove_all(dir_.path() / "data");
  ASSERT_TRUE(a->setRole("taller"));
  a->setAutoAccept(true);
  a->setLastMode("usb");
  ASSERT_TRUE(a->login("ana@taller.mx", "secreta"));
  stateView v = a->state();
  EXPECT_EQ(v.pcRole, "taller");
  EXPECT_TRUE(v.autoAccept);
  EXPECT_EQ(v.lastMode, "usb");
  EXPECT_TRUE(v.loggedIn);
  auto count = [&](std::string_view prefix) {
    int n = 0;
    for (const auto& l : logLines()) n += l.starts_with(prefix);
    return n;
  };
  // Role, auto-accept, mode and the sign-in's e-mail.
  EXPECT_EQ(count("vantrel: preferences not saved: "), 4);
  EXPECT_EQ(count("vantrel: session not saved: "), 1);

  // A session file that cannot be removed at sign-out says so too.
  fs::create_directories(dir_.path() / "data" / "session.bin" / "in-the-way");
  a->logout();
  EXPECT_FALSE(a->state().loggedIn);
  EXPECT_EQ(count("vantrel: saved session not removed: "), 1);
}

// Starting a thread can fail (the system has none left): the engine returns
// that as an error and never lets the exception out.
TEST_F(EngineTest, AThreadThatCannotStartIsAnError) {
  auto a = start();
  ASSERT_TRUE(a->login("ana@taller.mx", "secreta"));
  a->Close();
  // The next start has a saved session to check in the background.
  Options o = options();
  auto refusals = std::make_shared<std::atomic<int>>(1);
  o.Testing.FailTaskStart = [refusals] { return refusals->fetch_sub(1) > 0; };
  base::Result<std::shared_ptr<App>> b = base::Failf("not started");
  EXPECT_NO_THROW(b = New(o));
  ASSERT_FALSE(b);
  EXPECT_TRUE(
      b.error().Text().starts_with("engine: cannot check the saved session: engine: cannot start a task: "))
      << b.error().Text();
  // Threads start again: so does the engine.
  auto c = start();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WaitTasks(5s));
  EXPECT_EQ(c->state().me->name, "Ana Taller");
}

TEST_F(EngineTest, SignOutWorksOfflineAndKeepsThePreferences) {
  auto a = start();
  ASSERT_TRUE(a->setRole("taller"));
  ASSERT_TRUE(a->login("ana@taller.mx", "secreta"));
  portal_->SetDown(true);
  a->logout();
  EXPECT_EQ(portal_->Calls("logout"), 1);
  stateView v = a->state();
  EXPECT_FALSE(v.loggedIn);
  EXPECT_FALSE(v.me);
  EXPECT_EQ(v.email, "ana@taller.mx");
  EXPECT_EQ(v.pcRole, "taller");
  EXPECT_FALSE(exists("session.bin"));
  // Signed out, a new start does not ask the portal about any session.
  a->Close();
  int before = portal_->WhoAmICalls();
  auto b = start();
  EXPECT_FALSE(b->state().loggedIn);
  EXPECT_EQ(portal_->WhoAmICalls(), before);
}

TEST_F(EngineTest, SignInFailures) {
  auto a = start();
  struct Case {
    const char* name;
    std::string email, password;
    bool down, whoFails;
    std::string err;
  };
  std::vector<Case> cases = {
      {"no e-mail", "", "secreta", false, false, "Escribe tu correo y tu contraseña."},
      {"no password", "ana@taller.mx", "", false, false, "Escribe tu correo y tu contraseña."},
      {"portal unreachable", "ana@taller.mx", "secreta", true, false,
       "No hay conexión con el portal. Revisa el internet."},
      {"portal's own words", "ana@taller.mx", "mala", false, false, "Correo o contraseña incorrectos."},
      {"who-am-i fails", "ana@taller.mx", "secreta", false, true, "portal: HTTP 500"},
  };
  for (const auto& c : cases) {
    portal_->SetDown(c.down);
    {
      std::lock_guard lk(portal_->mu);
      portal_->failWhoAmI = c.whoFails;
    }
    auto st = a->login(c.email, c.password);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.err) << c.name;
    // Nothing is stored by a failed sign-in.
    stateView v = a->state();
    EXPECT_FALSE(v.loggedIn) << c.name;
    EXPECT_EQ(v.email, "") << c.name;
    EXPECT_FALSE(exists("session.bin")) << c.name;
  }
}

TEST_F(EngineTest, RoleChanges) {
  auto a = start();
  auto bad = a->setRole("admin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Elige taller o técnico.");
  EXPECT_FALSE(exists("prefs.json"));
  ASSERT_TRUE(a->setRole("taller"));
  EXPECT_EQ(a->state().pcRole, "taller");
  ASSERT_TRUE(a->setRole("taller"));
  ASSERT_TRUE(a->setRole("tecnico"));
  EXPECT_EQ(a->state().pcRole, "tecnico");
  // The role survives sign-out and restarts.
  a->Close();
  EXPECT_EQ(start()->state().pcRole, "tecnico");
}

TEST_F(EngineTest, RelayAddress) {
  auto a = start();
  EXPECT_EQ(a->relayAddr(""), "wss://" + std::string(kDefaultRelayHost));
  EXPECT_EQ(a->relayAddr("relay.example:8443"), "wss://relay.example:8443");
  EXPECT_EQ(a->relayAddr("ws://127.0.0.1:9000/r"), "ws://127.0.0.1:9000/r");
  Options o = options();
  o.Relay = "127.0.0.1:7000";
  auto b = start(o);
  for (const char* host : {"", "relay.example:8443", "wss://x"})
    EXPECT_EQ(b->relayAddr(host), "127.0.0.1:7000");
}

TEST_F(EngineTest, OptionDefaults) {
  auto a = start();
  const Options& o = a->Opts();
  EXPECT_EQ(o.PortalBase, kDefaultPortalBase);
  EXPECT_EQ(o.J2534Addr, "127.0.0.1:27534");
  EXPECT_EQ(o.USBPort, 3240);
  EXPECT_EQ(o.Testing.SessionRetryFirst, 20ms);
}

}  // namespace
}  // namespace vantrel::engine
