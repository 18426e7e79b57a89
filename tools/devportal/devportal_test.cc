// The dev portal driven through the real portal client, as the engines of a
// shop computer and a technician computer use it.
//
// The portal runs in-process on 127.0.0.1. With VANTREL_PORTAL_URL set, the
// tests that need no access to its insides run against that portal instead
// (the Windows build points them at the native dev portal, started with the
// users of kUsers by devportal_native_test.sh).
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "devportal.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "portal/portal.h"
#include "users.h"

namespace vantrel::devportal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One account of the suite. The fields are filled by position from kUsers, so their order matters.
// A "taller" account has exactly one shop and a "tecnico" account one or more; AddUser refuses
// other counts, as the last test checks.
struct TestUser {
  const char *email, *password, *name, *role;
  std::vector<std::string> shops;
};

// Keep in step with devportal_native_test.sh.
const TestUser kUsers[] = {
    {"norte@taller.test", "pw-norte", "Taller Norte", "taller", {"Norte"}},
    {"sur@taller.test", "pw-sur", "Taller Sur", "taller", {"Sur"}},
    {"ana@tecnico.test", "pw-ana", "Ana Técnica", "tecnico", {"Norte", "Sur"}},
    {"beto@tecnico.test", "pw-beto", "Beto", "tecnico", {"Sur"}},
    {"caro@tecnico.test", "pw-caro", "Caro", "tecnico", {"Norte"}},
};
// Handed out only by the in-process portal. A portal reached through VANTREL_PORTAL_URL has a
// relay setting of its own, so tests compare against this value only when external_ is false.
constexpr char kRelay[] = "relay.test:443";

// The random suffix keeps test processes that run at the same time out of each other's files. The
// caller owns the directory and has to remove it.
fs::path TempDir() {
  fs::path d = fs::temp_directory_path() / ("vantrel-devportal-" + RandomHex(8).value());
  fs::create_directories(d);
  return d;
}

// One users file for the whole suite: the slow password hashes are made once.
struct SharedDir {
  fs::path dir = TempDir();
  // Runs at program exit, as the one object is a function-local static. The error_code overload
  // keeps a failed removal from throwing out of the destructor.
  ~SharedDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Both statics are set up on the first call and reused afterwards. `shared` is declared first
// because the lambda needs its directory. A failed AddUser is reported in whichever test called
// first, and the remaining users are still added.
fs::path SharedUsersFile() {
  static SharedDir shared;
  static const fs::path file = [] {
    fs::path f = shared.dir / "users.json";
    for (const auto& u : kUsers) {
      auto st = AddUser(f, u.email, u.password, u.name, u.role, u.shops);
      EXPECT_TRUE(st) << st.error().Text();
    }
    return f;
  }();
  return file;
}

// Gives each test a base_ address to talk to: a portal and server of its own with a hand-driven
// clock, or the external portal. An external portal keeps its state from test to test, so tests
// make random station keys and pick out their own entries instead of expecting empty lists.
class DevPortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A variable that is set but empty counts as unset.
    if (const char* url = std::getenv("VANTREL_PORTAL_URL"); url && *url) {
      // On this path portal_ and srv_ stay null and now_ drives nothing, so a test that needs them
      // has to ask NeedInProcess first.
      base_ = url;
      external_ = true;
      return;
    }
    Options opt;
    opt.users_file = SharedUsersFile();
    opt.relay = kRelay;
    // The expiry test counts its steps in exact seconds against these two timeouts; change them
    // together.
    opt.request_timeout = 90s;
    opt.station_timeout = 15s;
    StartPortal(opt);
  }

  // Can be called again within a test to restart on other options or on the same files. The old
  // server goes first, since its handler belongs to the portal that is replaced further down.
  // `opt` is a copy, so setting the clock here leaves the caller's options alone.
  void StartPortal(Options opt) {
    srv_.reset();
    opt.now_ms = [this] {
      // The exchange lets one reading at most fulfil the promise per arming; a second set_value on
      // the same promise would throw.
      if (clock_armed_.exchange(false)) clock_read_.set_value();
      return now_.load();
    };
    auto p = Portal::New(opt);
    ASSERT_TRUE(p) << p.error().Text();
    portal_ = std::move(*p);
    // Port 0 lets the system choose a free port, so base_ changes with every start and must be
    // read afresh after a restart.
    auto s = net::HttpServer::Listen("127.0.0.1:0", portal_->Handler());
    ASSERT_TRUE(s) << s.error().Text();
    srv_ = std::move(*s);
    base_ = fmt::format("http://127.0.0.1:{}", srv_->Port());
  }

  // Tests that reach into the portal (its clock, its files) run in-process only.
  bool NeedInProcess() {
    if (external_) return false;
    return true;
  }

  // `user` is an index into kUsers, given by the enum below. A failed sign-in is recorded and
  // yields "", so the test runs on and its later calls fail too.
  std::string SignIn(int user) {
    auto sid = portal::Login(base_, kUsers[user].email, kUsers[user].password);
    EXPECT_TRUE(sid) << kUsers[user].email << ": " << (sid ? "" : sid.error().Text());
    return sid.value_or("");
  }

  // A fresh key per call, used for stations and technicians alike. Its randomness is what keeps
  // one test's station apart from those of other tests and runs.
  static std::string Key() { return RandomHex(32).value(); }

  // The parameter type converts to milliseconds, the unit of now_: Advance(89s) adds 89,000. The
  // clock never moves by itself, so the timeouts can be tested to the exact second.
  void Advance(std::chrono::milliseconds d) { now_ += d.count(); }

  std::string base_;
  bool external_ = false;
  // Atomic because the server reads it on another thread while the test thread waits for the
  // answer or moves it on.
  std::atomic<std::int64_t> now_{1'700'000'000'000};
  // Armed, the next reading of the clock (a route inside the portal's lock)
  // fulfils clock_read_.
  std::atomic<bool> clock_armed_{false};
  std::promise<void> clock_read_;
  // The server is declared after the portal and so destroyed before it; the handler must not
  // outlive the portal behind it.
  std::unique_ptr<Portal> portal_;
  std::unique_ptr<net::HttpServer> srv_;
};

// Indexes into kUsers; both must keep the same order.
enum { kNorte, kSur, kAna, kBeto, kCaro };

TEST_F(DevPortalTest, SignInAndOut) {
  std::string sid = SignIn(kAna);
  ASSERT_EQ(sid.size(), 64u);
  auto me = portal::WhoAmI(base_, sid);
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_EQ(me->email, "ana@tecnico.test");
  EXPECT_EQ(me->name, "Ana Técnica");
  EXPECT_EQ(me->role, "tecnico");
  // The e-mail address is matched without regard to case.
  EXPECT_TRUE(portal::Login(base_, "ANA@Tecnico.test", "pw-ana"));

  // A wrong password and an unknown address get the same text, so the answer does not tell which
  // of the two was wrong. An empty address gets its own text.
  struct Bad {
    std::string email, password, want;
  } bad[] = {
      {"ana@tecnico.test", "wrong", "Correo o contraseña incorrectos."},
      {"nobody@tecnico.test", "pw-ana", "Correo o contraseña incorrectos."},
      {"", "pw-ana", "Escribe tu correo y tu contraseña."},
  };
  for (const auto& b : bad) {
    auto r = portal::Login(base_, b.email, b.password);
    ASSERT_FALSE(r) << b.email;
    EXPECT_EQ(r.error().Text(), b.want);
  }

  ASSERT_TRUE(portal::Logout(base_, sid));
  auto after = portal::WhoAmI(base_, sid);
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), portal::ErrSessionExpired));
  // Signing out twice, or with a session that never was, is fine.
  EXPECT_TRUE(portal::Logout(base_, sid));
  EXPECT_TRUE(portal::Logout(base_, "nonsense"));

  // Every call with a dead session answers 403 {"error":"Inicia sesión."}.
  std::string k = Key();
  std::vector<std::pair<std::string, base::Status>> calls;
  // Drops the value of a result and keeps its error, so calls with different result types fit into
  // one vector. LinkStop, LinkAnswer and LinkEnd return a Status already and need no conversion.
  auto st = [](auto r) -> base::Status { return r ? base::Status{} : base::Status(base::Fail(r.error())); };
  calls.emplace_back("station", st(portal::LinkStation(base_, sid, k, "PC", {})));
  calls.emplace_back("stop", portal::LinkStop(base_, sid, k));
  calls.emplace_back("answer", portal::LinkAnswer(base_, sid, "r", k, true));
  calls.emplace_back("end", portal::LinkEnd(base_, sid, "r", ""));
  calls.emplace_back("devices", st(portal::LinkDevices(base_, sid)));
  calls.emplace_back("history", st(portal::LinkHistory(base_, sid)));
  calls.emplace_back("connect", st(portal::LinkConnect(base_, sid, k, "o-1", k)));
  calls.emplace_back("status", st(portal::LinkRequestStatus(base_, sid, "r")));
  // The request "r" and the key `k` name nothing on the portal. That each call still reports the
  // expired session shows that the session is checked before the request, station or device is
  // looked up.
  for (const auto& [name, result] : calls) {
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(base::Is(result.error(), portal::ErrSessionExpired)) << name << ": " << result.error().Text();
  }
}

// Follows one link in order: announce, list, connect, announce again, answer, end, withdraw. Each
// step needs the one before it, and `conn` and `req` are the technician's and the shop's view of
// the same request.
TEST_F(DevPortalTest, WholeLifeOfALink) {
  std::string shop = SignIn(kNorte), tech = SignIn(kAna);
  std::string station = Key(), tech_key = Key();
  std::vector<portal::LinkDevice> devices = {{"o-0123456789ab", "Mongoose", "obd", false},
                                             {"p-pantalla", "Pantalla", "screen", false}};
  auto ann = portal::LinkStation(base_, shop, station, "PC del taller", devices);
  ASSERT_TRUE(ann) << ann.error().Text();
  EXPECT_TRUE(ann->requests.empty());

  auto list = portal::LinkDevices(base_, tech);
  ASSERT_TRUE(list) << list.error().Text();
  // An external portal may list stations of other runs, so only this station's devices are kept.
  // The checks below also rely on the devices coming back in the order they were announced.
  std::vector<portal::RemoteDevice> mine;
  for (const auto& d : *list) {
    if (d.station == station) mine.push_back(d);
  }
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].id, "o-0123456789ab");
  EXPECT_EQ(mine[0].station_name, "PC del taller");
  EXPECT_EQ(mine[1].mode, "screen");
  EXPECT_FALSE(mine[0].busy);

  auto conn = portal::LinkConnect(base_, tech, station, "o-0123456789ab", tech_key);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(conn->peer, station) << "the technician learns the shop's key";
  EXPECT_EQ(conn->room.size(), 32u);
  EXPECT_FALSE(conn->id.empty());
  if (!external_) {
    EXPECT_EQ(conn->relay_host, kRelay);
  }
  // With value_or a failed call shows up as "?" in the comparison, instead of the test reading a
  // value that is not there.
  EXPECT_EQ(portal::LinkRequestStatus(base_, tech, conn->id).value_or("?"), "waiting");

  // The shop learns of requests from the answer to its announcement, so it has to announce again
  // after the technician connects. The first announcement came too early to carry this one.
  ann = portal::LinkStation(base_, shop, station, "PC del taller", devices);
  ASSERT_TRUE(ann);
  if (!external_) {
    EXPECT_EQ(ann->relay_host, kRelay);
  }
  ASSERT_EQ(ann->requests.size(), 1u);
  // A copy, not a reference: `ann` is assigned again below while `req` is used until the link
  // ends.
  const portal::LinkRequest req = ann->requests[0];
  EXPECT_EQ(req.id, conn->id);
  EXPECT_EQ(req.device, "o-0123456789ab");
  EXPECT_EQ(req.device_name, "Mongoose");
  EXPECT_EQ(req.mode, "obd");
  EXPECT_EQ(req.tech_name, "Ana Técnica");
  EXPECT_EQ(req.tech_pubkey, tech_key) << "the shop learns the technician's key";
  EXPECT_EQ(req.room, conn->room) << "both sides meet in the same room";

  ASSERT_TRUE(portal::LinkAnswer(base_, shop, req.id, station, true));
  EXPECT_EQ(portal::LinkRequestStatus(base_, tech, conn->id).value_or("?"), "accepted");
  // Answered requests are no longer offered; a second answer is refused.
  ann = portal::LinkStation(base_, shop, station, "PC del taller",
                            {{"o-0123456789ab", "Mongoose", "obd", true}, devices[1]});
  ASSERT_TRUE(ann);
  EXPECT_TRUE(ann->requests.empty());
  auto again = portal::LinkAnswer(base_, shop, req.id, station, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "Esa solicitud ya no está vigente.");

  // Another technician of the shop sees the device busy and cannot take it;
  // one of another shop does not see it at all.
  std::string caro = SignIn(kCaro);
  auto caro_list = portal::LinkDevices(base_, caro);
  ASSERT_TRUE(caro_list);
  // Counts matches so that the loop cannot pass by finding nothing: an empty list would otherwise
  // never reach the busy check.
  int seen = 0;
  for (const auto& d : *caro_list) {
    if (d.station != station || d.id != "o-0123456789ab") continue;
    ++seen;
    EXPECT_TRUE(d.busy);
  }
  EXPECT_EQ(seen, 1);
  auto taken = portal::LinkConnect(base_, caro, station, "o-0123456789ab", Key());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "Otro técnico está usando ese aparato.");
  auto beto_list = portal::LinkDevices(base_, SignIn(kBeto));
  ASSERT_TRUE(beto_list);
  for (const auto& d : *beto_list) EXPECT_NE(d.station, station);

  auto hist = portal::LinkHistory(base_, tech);
  ASSERT_TRUE(hist) << hist.error().Text();
  // The entry is already there while the session runs; a missing ended_at is what marks it as
  // running.
  ASSERT_FALSE(hist->empty());
  EXPECT_EQ((*hist)[0].device, "Mongoose");
  EXPECT_FALSE((*hist)[0].ended_at.has_value()) << "still running";
  EXPECT_GT((*hist)[0].started_at, 0);

  // The shop reports the VIN along with the end. The technician's later report carries an empty
  // one, and the history check below shows that it does not wipe the first.
  ASSERT_TRUE(portal::LinkEnd(base_, shop, req.id, "1FTEX1EP5JKE12345"));
  EXPECT_EQ(portal::LinkRequestStatus(base_, tech, conn->id).value_or("?"), "ended");
  // The technician's own end report afterwards changes nothing.
  ASSERT_TRUE(portal::LinkEnd(base_, tech, req.id, ""));

  for (const std::string& sid : {tech, shop}) {
    auto h = portal::LinkHistory(base_, sid);
    ASSERT_TRUE(h);
    ASSERT_FALSE(h->empty());
    const auto& e = (*h)[0];  // newest first
    EXPECT_EQ(e.tech_name, "Ana Técnica");
    EXPECT_EQ(e.mode, "obd");
    EXPECT_EQ(e.device, "Mongoose");
    EXPECT_EQ(e.vin, "1FTEX1EP5JKE12345");
    ASSERT_TRUE(e.ended_at.has_value());
    EXPECT_GE(*e.ended_at, e.started_at);
  }
  // Other shops do not see it.
  auto sur = portal::LinkHistory(base_, SignIn(kSur));
  ASSERT_TRUE(sur);
  // Looks for the VIN rather than for an empty list, because the other shop may have history of
  // its own on an external portal.
  for (const auto& e : *sur) EXPECT_NE(e.vin, "1FTEX1EP5JKE12345");

  // The station withdraws: its devices vanish and no one can connect.
  ASSERT_TRUE(portal::LinkStop(base_, shop, station));
  list = portal::LinkDevices(base_, tech);
  ASSERT_TRUE(list);
  for (const auto& d : *list) EXPECT_NE(d.station, station);
  auto late = portal::LinkConnect(base_, tech, station, "o-0123456789ab", tech_key);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "Ese taller no está conectado.");
}

TEST_F(DevPortalTest, RequestOutcomes) {
  std::string shop = SignIn(kNorte), tech = SignIn(kAna);
  std::string station = Key(), tech_key = Key();
  std::vector<portal::LinkDevice> devices = {{"o-aaaaaaaaaaaa", "VCI", "obd", false}};
  ASSERT_TRUE(portal::LinkStation(base_, shop, station, "PC", devices));
  // Makes a new request for the same device each time. On failure it records the error and returns
  // an empty result, so the rest of the test still runs and reports.
  auto ask = [&] {
    auto c = portal::LinkConnect(base_, tech, station, "o-aaaaaaaaaaaa", tech_key);
    EXPECT_TRUE(c) << c.error().Text();
    return c.value_or(portal::LinkConnectResult{});
  };

  // Refused by the shop.
  auto a = ask();
  ASSERT_TRUE(portal::LinkAnswer(base_, shop, a.id, station, false));
  EXPECT_EQ(portal::LinkRequestStatus(base_, tech, a.id).value_or("?"), "rejected");

  // Taken back by the technician before an answer: the shop no longer sees it.
  auto b = ask();
  // The same call gives different outcomes by state: ending a request that still waits makes it
  // "cancelled", while ending an accepted one makes it "ended", as in the test above.
  ASSERT_TRUE(portal::LinkEnd(base_, tech, b.id, ""));
  EXPECT_EQ(portal::LinkRequestStatus(base_, tech, b.id).value_or("?"), "cancelled");
  auto ann = portal::LinkStation(base_, shop, station, "PC", devices);
  ASSERT_TRUE(ann);
  EXPECT_TRUE(ann->requests.empty());
  auto late = portal::LinkAnswer(base_, shop, b.id, station, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "Esa solicitud ya no está vigente.");

  // Asking again replaces the technician's own unanswered request; every
  // request has a room of its own.
  auto c1 = ask();
  auto c2 = ask();
  EXPECT_NE(c1.room, c2.room);
  EXPECT_NE(c1.id, c2.id);
  EXPECT_EQ(portal::LinkRequestStatus(base_, tech, c1.id).value_or("?"), "cancelled");
  ann = portal::LinkStation(base_, shop, station, "PC", devices);
  ASSERT_TRUE(ann);
  ASSERT_EQ(ann->requests.size(), 1u);
  EXPECT_EQ(ann->requests[0].id, c2.id);

  // Nobody else learns about a request.
  auto other = portal::LinkRequestStatus(base_, SignIn(kBeto), c2.id);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "Esa solicitud no existe.");
  // Leaves no waiting request behind, which matters on a portal that outlives the test.
  ASSERT_TRUE(portal::LinkEnd(base_, tech, c2.id, ""));
}

TEST_F(DevPortalTest, UnansweredRequestsExpire) {
  if (!NeedInProcess()) GTEST_SKIP() << "needs the portal's clock";
  std::string shop = SignIn(kNorte), tech = SignIn(kAna);
  std::string station = Key();
  std::vector<portal::LinkDevice> devices = {{"o-bbbbbbbbbbbb", "VCI", "obd", false}};
  ASSERT_TRUE(portal::LinkStation(base_, shop, station, "PC", devices));
  auto c = portal::LinkConnect(base_, tech, station, "o-bbbbbbbbbbbb", Key());
  ASSERT_TRUE(c);
  // The limit is inclusive: at 89 s the request still waits, at exactly 90 s it has expired. The
  // station has been silent for more than its own 15 s by then, which does not end the request.
  Advance(89s);
  EXPECT_EQ(portal::LinkRequestStatus(base_, tech, c->id).value_or("?"), "waiting");
  Advance(1s);
  EXPECT_EQ(portal::LinkRequestStatus(base_, tech, c->id).value_or("?"), "expired");
  // This announcement also brings the station back online at 90 s and starts its timeout anew. The
  // steps below count from here: listed after 14 s, gone after 15 s.
  auto ann = portal::LinkStation(base_, shop, station, "PC", devices);
  ASSERT_TRUE(ann);
  EXPECT_TRUE(ann->requests.empty());
  auto late = portal::LinkAnswer(base_, shop, c->id, station, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "Esa solicitud ya no está vigente.");

  // A station that stops announcing itself goes offline.
  Advance(14s);
  auto list = portal::LinkDevices(base_, tech);
  ASSERT_TRUE(list);
  EXPECT_EQ(std::count_if(list->begin(), list->end(), [&](const auto& d) { return d.station == station; }),
            1);
  Advance(1s);
  list = portal::LinkDevices(base_, tech);
  ASSERT_TRUE(list);
  EXPECT_EQ(std::count_if(list->begin(), list->end(), [&](const auto& d) { return d.station == station; }),
            0);
}

// Sets up one station and one waiting request, then tries calls that must be refused. Each case is
// meant to break a single rule, so its text shows which check answered.
TEST_F(DevPortalTest, AccessChecks) {
  std::string norte = SignIn(kNorte), sur = SignIn(kSur), ana = SignIn(kAna), beto = SignIn(kBeto);
  std::string station = Key();
  std::vector<portal::LinkDevice> devices = {{"o-cccccccccccc", "VCI", "obd", false}};
  ASSERT_TRUE(portal::LinkStation(base_, norte, station, "PC", devices));
  auto req = portal::LinkConnect(base_, ana, station, "o-cccccccccccc", Key());
  ASSERT_TRUE(req);

  // Two helpers because the calls return either a plain Status or a result with a value. Both give
  // "ok" on success, so a call that wrongly goes through shows up as a text mismatch.
  auto text = [](const base::Status& st) { return st ? std::string("ok") : st.error().Text(); };
  auto textr = [](const auto& r) { return r ? std::string("ok") : r.error().Text(); };
  // The calls run while this array is being filled, from top to bottom; the loop afterwards only
  // compares texts. A new case must therefore not change the request or the station that later
  // ones use.
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"a technician of another shop cannot connect",
       textr(portal::LinkConnect(base_, beto, station, "o-cccccccccccc", Key())),
       "Ese taller no está disponible."},
      {"a device the station does not offer",
       textr(portal::LinkConnect(base_, ana, station, "o-nothere", Key())),
       "Ese aparato ya no está compartido."},
      {"a bad technician key", textr(portal::LinkConnect(base_, ana, station, "o-cccccccccccc", "xyz")),
       "La llave de la computadora no es válida."},
      {"another shop cannot answer", text(portal::LinkAnswer(base_, sur, req->id, station, true)),
       "Esa solicitud es de otro taller."},
      {"an answer from another station key", text(portal::LinkAnswer(base_, norte, req->id, Key(), true)),
       "Esa solicitud es para otra computadora."},
      {"another shop cannot end it", text(portal::LinkEnd(base_, sur, req->id, "")),
       "Esa solicitud no es tuya."},
      {"another shop cannot take the station over",
       textr(portal::LinkStation(base_, sur, station, "PC", devices)),
       "Esta computadora pertenece a otro taller."},
      {"another shop cannot withdraw it", text(portal::LinkStop(base_, sur, station)),
       "Esta computadora pertenece a otro taller."},
      {"a technician is no station", textr(portal::LinkStation(base_, ana, Key(), "PC", devices)),
       "Esta cuenta no es de un taller."},
      {"a shop computer does not connect",
       textr(portal::LinkConnect(base_, sur, station, "o-cccccccccccc", Key())),
       "Esta cuenta no es de un técnico."},
      {"a bad station key", textr(portal::LinkStation(base_, norte, "ABC", "PC", devices)),
       "La llave de la computadora no es válida."},
      {"an unknown request", text(portal::LinkAnswer(base_, norte, "nope", station, true)),
       "Esa solicitud no existe."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // None of that changed the request.
  EXPECT_EQ(portal::LinkRequestStatus(base_, ana, req->id).value_or("?"), "waiting");
  ASSERT_TRUE(portal::LinkEnd(base_, ana, req->id, ""));

  // Bodies that are not JSON objects, and unknown routes.
  net::HttpClient http(net::HttpClientOptions{.timeout = 5s});
  net::HttpHeaders h;
  // A live session goes along with every request, so a refusal below is about the body, method or
  // path and not about signing in.
  h.Set("Cookie", "sid=" + norte);
  // The string "true" is not taken for a boolean `accept`. A known path with the wrong method
  // gives 405, an unknown path 404.
  struct Raw {
    std::string method, path, body;
    int status;
    std::string error;
  } raws[] = {
      {"POST", "/api/link/station", "[1]", 400, "Petición no válida."},
      {"POST", "/api/link/answer", R"({"id":"x","pubkey":"y","accept":"true"})", 400, "Petición no válida."},
      {"POST", "/api/login", "not json", 400, "Petición no válida."},
      {"GET", "/api/link/station", "", 405, "Método no permitido."},
      {"GET", "/api/nothing", "", 404, "no existe"},
  };
  for (const auto& r : raws) {
    net::HttpClientRequest req2;
    req2.method = r.method;
    req2.url = base_ + r.path;
    req2.headers = h;
    req2.body = r.body;
    auto resp = http.Do(req2);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, r.status) << r.path << " " << r.body;
    auto j = nlohmann::json::parse(resp->body, nullptr, false);
    EXPECT_EQ(j.value("error", ""), r.error) << r.path << " " << r.body;
  }
}

TEST_F(DevPortalTest, StateSurvivesARestartWithoutSecretsInTheClear) {
  if (!NeedInProcess()) GTEST_SKIP() << "needs the portal's files";
  fs::path dir = TempDir();
  Options opt;
  opt.users_file = SharedUsersFile();
  opt.state_file = dir / "state.json";
  opt.relay = kRelay;
  // Replaces the memory-only portal that SetUp started. Sign-ins must come after this line, as the
  // earlier portal's sessions are not carried over.
  StartPortal(opt);
  std::string shop = SignIn(kNorte), tech = SignIn(kAna);
  std::string station = Key();
  ASSERT_TRUE(portal::LinkStation(base_, shop, station, "PC", {{"o-dddddddddddd", "VCI", "obd", false}}));
  auto c = portal::LinkConnect(base_, tech, station, "o-dddddddddddd", Key());
  ASSERT_TRUE(c);
  ASSERT_TRUE(portal::LinkAnswer(base_, shop, c->id, station, true));

  // The test clock stands still across the restart, so nothing can time out between the two
  // portals. base_ now has a new port, while the session ids from before are used again.
  StartPortal(opt);  // a new portal on the same files
  auto me = portal::WhoAmI(base_, tech);
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_EQ(me->email, "ana@tecnico.test");
  EXPECT_EQ(portal::LinkRequestStatus(base_, tech, c->id).value_or("?"), "accepted");
  auto hist = portal::LinkHistory(base_, shop);
  ASSERT_TRUE(hist);
  ASSERT_FALSE(hist->empty());
  EXPECT_EQ((*hist)[0].device, "VCI");

  auto state = base::ReadTextFile(opt.state_file, 1 << 20);
  ASSERT_TRUE(state);
  // Searches for the raw ids the clients hold; finding either would mean the file could be used to
  // sign in.
  EXPECT_EQ(state->find(tech), std::string::npos) << "session ids are kept only as hashes";
  EXPECT_EQ(state->find(shop), std::string::npos);
  auto users = base::ReadTextFile(opt.users_file, 1 << 20);
  ASSERT_TRUE(users);
  // Each password is searched for with its quotes, so that a match means it stands in the file as
  // a whole JSON string.
  for (const auto& u : kUsers)
    EXPECT_EQ(users->find(std::string("\"") + u.password + "\""), std::string::npos);
  srv_.reset();
  fs::remove_all(dir);
}

// One shop user cannot make the portal keep without bound: devices per
// station, stations per shop and the lengths of names are limited, each
// with an error text of its own.
TEST_F(DevPortalTest, BoundsWhatOneShopKeeps) {
  std::string sur = SignIn(kSur), beto = SignIn(kBeto);
  // Ids count up in hexadecimal, for example "o-00000000000a" for i = 10. They are distinct and 14
  // bytes long, well below kMaxIdBytes, so only the number of devices is put to the test.
  auto devices = [](size_t n) {
    std::vector<portal::LinkDevice> d;
    for (size_t i = 0; i < n; ++i) d.push_back({fmt::format("o-{:012x}", i), "VCI", "obd", false});
    return d;
  };
  // Starts from one valid device and changes one field, so a refusal can only come from that
  // field.
  auto with = [&](auto change) {
    auto d = devices(1);
    change(d[0]);
    return d;
  };
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().Text(); };
  const std::string too_long(kMaxNameBytes + 1, 'n');
  // Limits are tried at the edge: names of 256 bytes pass and 257 fail. The long id is "o-" plus
  // 63 letters, 65 bytes against a limit of 64, and the long mode has 17 against 16.
  struct Case {
    std::string name, station_name;
    std::vector<portal::LinkDevice> devices;
    std::string want;
  } cases[] = {
      {"as many devices as allowed", "PC", devices(kMaxDevicesPerStation), "ok"},
      {"one device more", "PC", devices(kMaxDevicesPerStation + 1),
       "Una computadora comparte a lo más 64 aparatos."},
      {"the longest station name", std::string(kMaxNameBytes, 'n'), devices(1), "ok"},
      {"a longer station name", too_long, devices(1), "El nombre de la computadora es demasiado largo."},
      {"a longer device name", "PC", with([&](auto& d) { d.name = too_long; }),
       "El nombre de un aparato es demasiado largo."},
      {"a longer device id", "PC", with([](auto& d) { d.id = "o-" + std::string(kMaxIdBytes - 1, 'a'); }),
       "Petición no válida."},
      {"a longer mode", "PC", with([](auto& d) { d.mode = std::string(kMaxModeBytes + 1, 'm'); }),
       "Petición no válida."},
  };
  // All cases announce under one key, so together they leave one station, not one per case. That
  // station is the first of the sixteen counted below.
  const std::string key = Key();
  for (const auto& c : cases) {
    EXPECT_EQ(text(portal::LinkStation(base_, sur, key, c.station_name, c.devices)), c.want) << c.name;
  }
  std::vector<std::string> keys = {key};  // the shop's stations, all online

  // A shop has so many stations online and no more; a station that went
  // offline makes room for a new one.
  while (keys.size() < kMaxStationsPerShop) {
    keys.push_back(Key());
    ASSERT_EQ(text(portal::LinkStation(base_, sur, keys.back(), "PC", devices(1))), "ok") << keys.size();
  }
  const std::string extra = Key();
  // In-process the clock does not move, so all sixteen stations are still online and none can give
  // up its place.
  EXPECT_EQ(text(portal::LinkStation(base_, sur, extra, "PC", devices(1))),
            "El taller ya tiene 16 computadoras conectadas.");
  // A station the shop already has is not counted as new: even with the shop full it may announce
  // again and change its devices.
  EXPECT_EQ(text(portal::LinkStation(base_, sur, keys[3], "PC", devices(2))), "ok") << "a known station";
  // Withdrawing puts the station offline at once, with no wait for the timeout. The next new
  // station then takes its place.
  ASSERT_TRUE(portal::LinkStop(base_, sur, keys[0]));
  EXPECT_EQ(text(portal::LinkStation(base_, sur, extra, "PC nueva", devices(1))), "ok");
  auto list = portal::LinkDevices(base_, beto);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(std::count_if(list->begin(), list->end(), [&](const auto& d) { return d.station == extra; }), 1);
  // The forgotten station finds the shop full.
  EXPECT_EQ(text(portal::LinkStation(base_, sur, keys[0], "PC", devices(1))),
            "El taller ya tiene 16 computadoras conectadas.");
  // keys[0] is no longer known to the portal and `extra` stands in its place. After the swap the
  // list matches the sixteen stations, and stopping them all leaves room for later runs on an
  // external portal.
  keys[0] = extra;
  for (const auto& k : keys) ASSERT_TRUE(portal::LinkStop(base_, sur, k));
}

// The portal starts on a state file it wrote, whatever its size (here
// beyond 64 MiB; only the size counts, so most of it is white space, which
// the parser passes quickest).
TEST_F(DevPortalTest, StartsOnAStateFileOfAnySize) {
  if (!NeedInProcess()) GTEST_SKIP() << "needs the portal's files";
  fs::path dir = TempDir();
  Options opt;
  opt.users_file = SharedUsersFile();
  opt.state_file = dir / "state.json";
  // No sign-in happens here. The test makes up a session id and writes its hash into the file, so
  // the id works only if the portal has read that file.
  const std::string sid = RandomHex(32).value();
  {
    std::string text = fmt::format(R"({{"sessions":{{"{}":"ana@tecnico.test"}},"history":[)", Sha256Hex(sid));
    // "{:65536}" pads an empty string to 65,536 spaces, so each entry is a little over 64 KiB but
    // holds only a few short fields. Doubled braces are fmt's way to write a single one.
    const std::string entry = fmt::format(
        "\n{:65536}"
        R"({{"request":"r","shop":"Norte","techEmail":"ana@tecnico.test","mode":"obd","startedAt":1}})",
        "");
    // Appends until the text is larger than 64 MiB, which takes roughly a thousand entries. The
    // first one gets no comma before it, to keep the array valid JSON.
    for (size_t i = 0; text.size() <= (size_t{64} << 20); ++i) text += (i > 0 ? "," : "") + entry;
    text += "]}\n";
    ASSERT_TRUE(base::AtomicWriteFile(opt.state_file, text));
  }
  // The large strings went out of scope with the block above, so they do not take up memory while
  // the portal reads the file.
  StartPortal(opt);
  auto me = portal::WhoAmI(base_, sid);
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_EQ(me->email, "ana@tecnico.test");
  srv_.reset();
  portal_.reset();
  fs::remove_all(dir);
}

// The state file is written outside the portal's lock: a request goes on
// while a write is slow, and writes still go out in order, so the file ends
// with the latest state.
TEST_F(DevPortalTest, ASlowStateWriteHoldsNoOneUp) {
  if (!NeedInProcess()) GTEST_SKIP() << "needs the portal's files";
  fs::path dir = TempDir();
  std::mutex mu;
  std::condition_variable cv;
  // Both flags and `written` are guarded by `mu`, since the write hook runs on the portal's side
  // while the test thread sets and reads them.
  bool block_next = false, release = false;
  std::vector<std::string> written;  // in the order the writes ended
  std::promise<void> first_entered;
  Options opt;
  opt.users_file = SharedUsersFile();
  opt.state_file = dir / "state.json";
  opt.write_state = [&](const fs::path& path, std::string_view text) {
    std::unique_lock lk(mu);
    // Only one write is held up, because the flag is cleared at once. The wait lets go of `mu`, so
    // a later write could enter meanwhile; if the portal did not keep its writes in order, the
    // newer state would be written first and the older one last.
    if (block_next) {
      block_next = false;
      first_entered.set_value();
      cv.wait(lk, [&] { return release; });
    }
    auto st = base::AtomicWriteFile(path, text);
    written.emplace_back(text);
    return st;
  };
  StartPortal(opt);
  std::string shop = SignIn(kNorte), tech = SignIn(kAna);
  {
    std::lock_guard lk(mu);
    // Set only after both sign-ins, which change the state as well. The write that gets held up is
    // then the one for the station announcement.
    block_next = true;
  }
  const std::string station = Key();
  const std::vector<portal::LinkDevice> devices = {{"o-eeeeeeeeeeee", "VCI", "obd", false}};
  // launch::async matters: a deferred call would not start until first.get(), and the wait for
  // first_entered below would never end.
  auto first = std::async(std::launch::async, [&] {
    return portal::LinkStation(base_, shop, station, "PC antes", devices).has_value();
  });
  // From here on the first change is made in memory and its write hangs until `release` is set.
  first_entered.get_future().wait();

  // Asks the portal as the technician would. A failed call and a missing station give different
  // texts, so a mismatch says what went wrong.
  auto seen_name = [&]() -> std::string {
    auto list = portal::LinkDevices(base_, tech);
    if (!list) return "error: " + list.error().Text();
    for (const auto& d : *list) {
      if (d.station == station) return d.station_name;
    }
    return "not listed";
  };
  // The write cannot end before `release` is set further down, so any answer here was given while
  // it was still under way.
  EXPECT_EQ(seen_name(), "PC antes") << "a request waited for the write";

  // A second change while the first write is under way.
  auto clock = clock_read_.get_future();
  // Armed only after the listing above has returned; otherwise that request's own clock reading
  // could fulfil the promise before the second change has begun.
  clock_armed_ = true;
  auto second = std::async(std::launch::async, [&] {
    return portal::LinkStation(base_, shop, station, "PC después", devices).has_value();
  });
  // Once the second change read the clock it holds the lock; what follows
  // comes after it.
  if (clock.wait_for(20s) == std::future_status::ready) {
    EXPECT_EQ(seen_name(), "PC después");
  } else {
    ADD_FAILURE() << "the second change never got the lock";
  }
  {
    // Changed under the mutex so that the waiting write cannot miss it between testing the flag
    // and going to sleep.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Both calls have to return before `written` and the file are looked at.
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());

  std::lock_guard lk(mu);
  ASSERT_FALSE(written.empty());
  EXPECT_NE(written.back().find("PC después"), std::string::npos) << "an older state was written last";
  auto file = base::ReadTextFile(opt.state_file, 1 << 20);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, written.back());
  // The write hook refers to locals of this test, but the portal is a fixture member and would
  // outlive them, so server and portal are taken down here.
  srv_.reset();
  portal_.reset();
  fs::remove_all(dir);
}

// Needs no portal, only the users file. The cases share one file and build on each other: the
// first creates it, the second replaces that user, and the third adds another.
TEST(DevPortalUsers, AddUserChecksItsInput) {
  fs::path dir = TempDir();
  fs::path file = dir / "users.json";
  struct Case {
    std::string email, password, name, role;
    std::vector<std::string> shops;
    bool ok;
  } cases[] = {
      {"t@x.test", "pw", "T", "taller", {"Norte"}, true},
      {"t@x.test", "pw2", "T2", "taller", {"Norte"}, true},  // replaces the first
      {"q@x.test", "pw", "Q", "tecnico", {"Norte", "Sur"}, true},
      {"bad-address", "pw", "X", "taller", {"Norte"}, false},
      {"x@x.test", "", "X", "taller", {"Norte"}, false},
      {"x@x.test", "pw", "", "taller", {"Norte"}, false},
      {"x@x.test", "pw", "X", "admin", {"Norte"}, false},
      {"x@x.test", "pw", "X", "taller", {"Norte", "Sur"}, false},
      {"x@x.test", "pw", "X", "taller", {}, false},
      {"x@x.test", "pw", "X", "tecnico", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddUser(file, c.email, c.password, c.name, c.role, c.shops).has_value(), c.ok)
        << c.email << " " << c.role;
  }
  auto users = LoadUsers(file);
  ASSERT_TRUE(users);
  // Ten cases leave two users: three succeed, two of them for the same address, and the refused
  // ones add nothing.
  ASSERT_EQ(users->size(), 2u);
  // The replaced user keeps the first place in the file and takes the new name. The checks after
  // it show that the new password works and the old one no longer does.
  EXPECT_EQ((*users)[0].name, "T2");
  EXPECT_TRUE(CheckPassword((*users)[0].password, "pw2"));
  EXPECT_FALSE(CheckPassword((*users)[0].password, "pw"));
  EXPECT_EQ((*users)[0].password.iterations, kPasswordIterations);
  EXPECT_EQ((*users)[1].shops, (std::vector<std::string>{"Norte", "Sur"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::devportal
