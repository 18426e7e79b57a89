// The technician connection: connecting through a portal the test
// controls, the shop's answers, the link through a relay of this process to
// a shop end the test plays, the quick scan, goodbyes both ways, a relay
// that goes away and comes back, USB forwarding and the screen routes.
#include "tech/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/codec.h"
#include "diag/scan.h"
#include "engine/app.h"
#include "engine/testing/engine_testing.h"
#include "link/link.h"
#include "net/tcp.h"
#include "securechan/identity.h"
#include "shop/providers.h"

namespace vantrel::engine {
namespace {

using devices::LocalDevice;
using devices::obdID;
using devices::USBStatus;
using shop::PracticeProvider;
using tech::ScreenEvent;
using tech::ScreenPicture;
using tech::ScreenViewer;

using namespace std::chrono_literals;
using portal::testing::FakePortal;
using testing::TempDir;

const char* const kNotAnswered =
    "El taller no contestó a tiempo. Pídele que acepte y vuelve a tocar Conectar.";

using testing::LinkPortal;

struct Identity {
  Identity() {
    auto id = securechan::GenerateIdentity();
    EXPECT_TRUE(id);
    priv.assign(id->private_key.begin(), id->private_key.end());
    pub.assign(id->public_key.begin(), id->public_key.end());
  }
  std::string Hex() const { return securechan::EncodeKey(pub); }
  base::Bytes priv, pub;
};

// The shop's end of one link, played by the test: serves "scan" with a
// canned answer, echoes "usbip", keeps "screen" open, and notes the
// goodbye it gets.
class FakeShop {
 public:
  enum class Scan { Answer, Nothing, Silent, Huge };

  FakeShop(const std::string& relay, const std::string& room, const Identity& me, const std::string& techPub,
           Scan scan = Scan::Answer)
      : scan_(scan) {
    auto peer = securechan::DecodePublicKey(techPub);
    EXPECT_TRUE(peer);
    link::Config c{.Role = 'R', .RelayAddr = relay, .Room = room, .PrivateKey = me.priv};
    c.PeerKey.assign(peer->begin(), peer->end());
    auto l = link::Link::New(base::Context::Background(), std::move(c));
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    link_ = std::move(*l);
    acceptor_ = std::jthread([this] { serve(); });
  }
  ~FakeShop() { Close(); }

  // Ends the link the way a shop session does: goodbye, then close.
  void Kick(const std::string& reason) {
    auto s = link_->Open("bye");
    ASSERT_TRUE(s);
    ASSERT_TRUE(base::WriteAll(**s, reason));
    ASSERT_TRUE((*s)->CloseWrite());
    std::uint8_t buf[64];
    while ((*s)->Read(buf)) {
    }
    link_->Close();
  }
  void Close() {
    release_.Fire();
    if (link_) link_->Close();
    if (acceptor_.joinable()) acceptor_.join();
    handlers_.clear();
  }
  bool WaitBye(std::string* text) {
    if (!bye_.Wait(20s)) return false;
    std::lock_guard lk(mu_);
    *text = byeText_;
    return true;
  }
  link::Link& Link() { return *link_; }

 private:
  void serve() {
    for (;;) {
      auto s = link_->Accept();
      if (!s) return;
      mux::StreamPtr st = *s;
      handlers_.emplace_back([this, st] { handle(st); });
    }
  }
  void handle(const mux::StreamPtr& st) {
    const std::string& svc = st->Service();
    if (svc == "scan") {
      switch (scan_) {
        case Scan::Answer: {
          diag::ScanResult r;
          r.VIN = "1FTFW1E51NFA00001";
          r.Volts = 12.4;
          r.Modules.push_back({"7E0", "7E8", "Motor (PCM)"});
          (void)base::WriteAll(*st, diag::ToJSON(r) + "\n");
          break;
        }
        case Scan::Nothing:
          break;
        case Scan::Silent:
          release_.Wait(30s);
          break;
        case Scan::Huge: {
          std::string junk(64 << 10, ' ');
          for (int i = 0; i < 20 && base::WriteAll(*st, junk); ++i) {
          }
          break;
        }
      }
      (void)st->CloseWrite();
    } else if (svc == "usbip") {
      (void)base::Copy(*st, *st);
      (void)st->CloseWrite();
    } else if (svc == "bye") {
      std::string text;
      std::uint8_t buf[512];
      for (;;) {
        auto n = st->Read(buf);
        if (!n) break;
        text.append(reinterpret_cast<char*>(buf), *n);
      }
      {
        std::lock_guard lk(mu_);
        byeText_ = text;
      }
      (void)st->Close();
      bye_.Fire();
      return;
    } else if (svc == "screen") {
      release_.Wait(30s);
    }
    (void)st->Close();
  }

  Scan scan_;
  std::unique_ptr<link::Link> link_;
  base::Signal release_, bye_;
  std::mutex mu_;
  std::string byeText_;
  std::vector<std::jthread> handlers_;  // only the acceptor adds to it
  std::jthread acceptor_;
};

// Wraps each relay link so that a test can take the relay away (every link
// breaks and every redial fails) and give it back.
class RelaySwitch {
 public:
  resilient::Redialer Wrap(resilient::Redialer relay) {
    return [this, relay](const base::ContextPtr& ctx) -> base::Result<base::StreamPtr> {
      bool down;
      {
        std::lock_guard lk(mu_);
        ++dials_;
        down = down_;
      }
      if (onDial) onDial();
      if (down) return base::Failf("relay: connection refused");
      auto s = relay(ctx);
      if (!s) return s;
      std::lock_guard lk(mu_);
      if (down_) {
        (void)(*s)->Close();
        return base::Failf("relay: connection refused");
      }
      open_.push_back(*s);
      return s;
    };
  }
  void Down() {
    std::vector<base::StreamPtr> open;
    {
      std::lock_guard lk(mu_);
      down_ = true;
      open.swap(open_);
    }
    for (auto& s : open) (void)s->Close();
  }
  void Up() {
    std::lock_guard lk(mu_);
    down_ = false;
  }
  int Dials() {
    std::lock_guard lk(mu_);
    return dials_;
  }
  // Called at every redial.
  std::function<void()> onDial;

 private:
  std::mutex mu_;
  bool down_ = false;
  int dials_ = 0;
  std::vector<base::StreamPtr> open_;
};

class USBFake : public devices::USBDriver {
 public:
  base::Status Attach(int port, const std::string& busid) override {
    std::lock_guard lk(mu);
    attached.emplace_back(port, busid);
    return attachErr ? base::Fail(*attachErr) : base::Status{};
  }
  base::Status Detach(const std::string& busid) override {
    std::lock_guard lk(mu);
    detached.push_back(busid);
    return {};
  }
  base::Status Install(const std::string&) override { return {}; }
  base::Result<std::vector<LocalDevice>> ListUSB() override { return std::vector<LocalDevice>{}; }
  base::Status Prepare(const std::string&) override { return {}; }
  std::string ServerAddr() override { return "127.0.0.1:3240"; }
  USBStatus Status() override { return {false, ready, ""}; }

  std::mutex mu;
  bool ready = true;
  std::optional<base::Error> attachErr;
  std::vector<std::pair<int, std::string>> attached;
  std::vector<std::string> detached;
};

class TechTest : public testing::LinkedEngines {
 protected:
  void TearDown() override {
    closeEngines();
    shops_.clear();
    if (relay_) relay_->Stop();
  }

  Options options() {
    Options o;
    o.DataDir = dir_.str(fmt::format("tech{}", engines_.Count()).c_str());
    o.Portal = portal_;
    o.Relay = relay_->TcpAddr();
    // An "obd" connection opens the virtual scanner: never on the fixed port.
    o.J2534Addr = "127.0.0.1:0";
    o.Testing.Tech.AnswerWait = 2s;
    o.Testing.Tech.StatusEvery = 10ms;
    o.Testing.Tech.FirstContact = 20s;
    o.Testing.Tech.PingEvery = 50ms;
    o.Testing.Tech.ScanWait = 20s;
    o.Testing.Tech.Changed = [this] { poke(); };
    o.Logf = [](std::string_view) {};
    return o;
  }
  // A technician computer, signed in.
  std::shared_ptr<App> tech(Options o) {
    auto a = start(std::move(o));
    if (!a) return nullptr;
    EXPECT_TRUE(a->setRole("tecnico"));
    EXPECT_TRUE(a->login("luis@tecnicos.mx", "secreta"));
    return a;
  }
  std::shared_ptr<App> tech() { return tech(options()); }

  // Offers a device of `shop` and lets the technician's list see it.
  portal::RemoteDevice offer(App& a, const Identity& shop, std::string id, std::string mode) {
    portal::RemoteDevice d{shop.Hex(),        "Taller Norte",  std::move(id),
                           "Aparato " + mode, std::move(mode), false};
    portal_->Offer(d);
    a.Tech().RefreshRemote(true);
    return d;
  }
  // The shop accepts the next link requests.
  void acceptRequests() {
    std::lock_guard lk(portal_->mu);
    portal_->answerWith = "accepted";
  }
  FakeShop& shopFor(App& a, const Identity& shop, int req, FakeShop::Scan scan = FakeShop::Scan::Answer) {
    shops_.push_back(std::make_unique<FakeShop>(relay_->TcpAddr(), fmt::format("room-{}", req), shop,
                                                a.PublicKey(), scan));
    return *shops_.back();
  }

  static std::function<bool(Json)> connIs(const std::string& status, const char* slot = "conn") {
    return [=](Json s) { return s[slot].is_object() && s[slot]["status"] == status; };
  }

  std::vector<std::unique_ptr<FakeShop>> shops_;
};

TEST_F(TechTest, ConnectRefusesWhatItCannotDo) {
  Identity shop;
  auto a = tech();
  ASSERT_TRUE(a);
  offer(*a, shop, "o-b1a44a99b5c5", "obd");
  offer(*a, shop, "u-1-4", "usb");

  // Not signed in.
  auto other = start(options());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->connect(shop.Hex(), "o-b1a44a99b5c5").error().Text(),
            "Entra primero con tu correo y contraseña.");

  struct Case {
    std::string station, id, want;
  } cases[] = {
      {shop.Hex(), "o-000000000000", "Ese aparato ya no está compartido."},
      {Identity().Hex(), "o-b1a44a99b5c5", "Ese aparato ya no está compartido."},
      {shop.Hex(), "u-1-4", "Primero instala el componente USB en esta computadora."},
  };
  for (const auto& c : cases) {
    auto st = a->connect(c.station, c.id);
    ASSERT_FALSE(st) << c.id;
    EXPECT_EQ(st.error().Text(), c.want) << c.id;
  }
  EXPECT_TRUE(ToJSON(a->state())["conn"].is_null());

  // With a USB driver whose connecting side is not installed.
  auto usb = std::make_shared<USBFake>();
  usb->ready = false;
  Options o = options();
  o.USB = usb;
  auto b = tech(o);
  offer(*b, shop, "u-1-4", "usb");
  EXPECT_EQ(b->connect(shop.Hex(), "u-1-4").error().Text(),
            "Primero instala el componente USB en esta computadora.");
}

// The shop's answer as the portal reports it, and the portal's failures.
TEST_F(TechTest, EndsByThePortalsWord) {
  struct Case {
    const char* name;
    std::function<void(LinkPortal&)> setup;
    std::string want;
    bool requested;  // a request id was handed out (and its end reported)
  } cases[] = {
      {"rejected", [](LinkPortal& p) { p.answerWith = "rejected"; }, "El taller no aceptó la conexión.",
       true},
      {"expired", [](LinkPortal& p) { p.answerWith = "expired"; }, kNotAnswered, true},
      {"ended", [](LinkPortal& p) { p.answerWith = "ended"; }, kNotAnswered, true},
      {"cancelled", [](LinkPortal& p) { p.answerWith = "cancelled"; }, kNotAnswered, true},
      {"never answered", [](LinkPortal& p) { p.answerWith = "waiting"; }, kNotAnswered, true},
      {"status calls fail", [](LinkPortal& p) { p.failStatus = true; }, kNotAnswered, true},
      {"bad peer key",
       [](LinkPortal& p) {
         p.answerWith = "accepted";
         p.peer = "zz";
       },
       "La llave del taller no es válida.", true},
      {"connect fails", [](LinkPortal& p) { p.connectErr = base::Error("Ese taller no te conoce."); },
       "Ese taller no te conoce.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(portal_->mu);
      portal_->answerWith.clear();
      portal_->failStatus = false;
      portal_->peer.clear();
      portal_->connectErr.reset();
      portal_->ends.clear();
      portal_->counts.clear();
      c.setup(*portal_);
    }
    RelaySwitch dials;
    Options o = options();
    o.Testing.Tech.AnswerWait = 300ms;
    o.Testing.Tech.Redial = [&](resilient::Redialer r) { return dials.Wrap(std::move(r)); };
    auto a = tech(o);
    ASSERT_TRUE(a);
    Identity shop;
    offer(*a, shop, "o-b1a44a99b5c5", "obd");
    auto started = base::Clock::now();
    ASSERT_TRUE(a->connect(shop.Hex(), "o-b1a44a99b5c5"));
    ASSERT_TRUE(waitState(*a, connIs("error")));
    auto j = ToJSON(a->state())["conn"];
    EXPECT_EQ(j["error"], c.want);
    EXPECT_EQ(dials.Dials(), 0) << "no relay dial";
    if (c.want == kNotAnswered && std::string(c.name) != "expired" && std::string(c.name) != "ended" &&
        std::string(c.name) != "cancelled") {
      // Only the deadline ended the wait, after many polls.
      EXPECT_GE(base::Clock::now() - started, 300ms);
      EXPECT_GT(portal_->Calls("status"), 3);
    }
    if (c.requested) {
      ASSERT_TRUE(portal_->WaitFor([&] { return portal_->counts["end"] > 0; }));
      auto ends = portal_->Ends();
      ASSERT_EQ(ends.size(), 1u);
      EXPECT_EQ(ends[0].first, fmt::format("req-{}", portal_->nextReq));
    } else {
      EXPECT_EQ(portal_->Calls("end"), 0);
    }
    // A failed connection is replaced at once by a new connect.
    {
      std::lock_guard lk(portal_->mu);
      portal_->connectErr = base::Error("otra vez no");
    }
    ASSERT_TRUE(a->connect(shop.Hex(), "o-b1a44a99b5c5"));
    ASSERT_TRUE(waitState(*a, [](Json s) { return s["conn"]["error"] == "otra vez no"; }));
    a->Close();
  }
}

TEST_F(TechTest, ExpiredSessionAtConnectSignsOut) {
  auto a = tech();
  ASSERT_TRUE(a);
  Identity shop;
  offer(*a, shop, "o-b1a44a99b5c5", "obd");
  {
    std::lock_guard lk(portal_->mu);
    portal_->connectErr = base::Error(portal::ErrSessionExpired);
  }
  ASSERT_TRUE(a->connect(shop.Hex(), "o-b1a44a99b5c5"));
  ASSERT_TRUE(waitState(*a, connIs("error")));
  auto s = ToJSON(a->state());
  EXPECT_FALSE(s["loggedIn"]);
  EXPECT_EQ(s["notice"], "Tu sesión se cerró. Entra de nuevo con tu correo y contraseña.");
}

TEST_F(TechTest, DisconnectWhileWaitingEndsQuietlyAndTellsThePortal) {
  auto a = tech();
  ASSERT_TRUE(a);
  Identity shop;
  offer(*a, shop, "o-b1a44a99b5c5", "obd");
  ASSERT_TRUE(a->connect(shop.Hex(), "o-b1a44a99b5c5"));
  ASSERT_TRUE(portal_->WaitFor([&] { return portal_->counts["status"] > 0; }));
  EXPECT_TRUE(a->Busy());
  // While one device connection is live, a second is refused; a screen
  // connection has a slot of its own.
  offer(*a, shop, "o-000000000001", "obd");
  offer(*a, shop, "p-pantalla", "screen");
  EXPECT_EQ(a->connect(shop.Hex(), "o-000000000001").error().Text(),
            "Ya estás conectado a un aparato. Desconéctate primero.");
  EXPECT_TRUE(a->connect(shop.Hex(), "p-pantalla"));
  ASSERT_TRUE(portal_->WaitFor([&] { return portal_->statusBy["req-2"] > 0; }));
  EXPECT_EQ(a->connect(shop.Hex(), "p-pantalla").error().Text(),
            "Ya estás viendo una pantalla. Desconéctala primero.");

  auto s = ToJSON(a->state());
  EXPECT_EQ(s["conn"]["status"], "waiting");
  for (const auto& r : s["remote"]) EXPECT_EQ(r["mine"], r["id"] != "o-000000000001") << r["id"];

  a->disconnect("obd");
  s = ToJSON(a->state());
  EXPECT_TRUE(s["conn"].is_null());
  EXPECT_EQ(s["screenConn"]["status"], "waiting");
  auto ends = portal_->Ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], (std::pair<std::string, std::string>{"req-1", ""}));

  // Stopping everything (sign-out) ends and drops the screen connection too.
  a->logout();
  s = ToJSON(a->state());
  EXPECT_TRUE(s["screenConn"].is_null());
  EXPECT_FALSE(a->Busy());
  EXPECT_EQ(portal_->Ends().size(), 2u);
}

// Stopped while the portal had not yet handed out the request id: the
// request is still ended, once the id arrives, so the shop is not left
// with a request that nobody will join.
TEST_F(TechTest, StoppedBeforeTheRequestIdArrived) {
  auto a = tech();
  ASSERT_TRUE(a);
  Identity shop;
  offer(*a, shop, "o-b1a44a99b5c5", "obd");
  {
    std::lock_guard lk(portal_->mu);
    portal_->holdConnect = true;
  }
  ASSERT_TRUE(a->connect(shop.Hex(), "o-b1a44a99b5c5"));
  ASSERT_TRUE(portal_->WaitFor([&] { return portal_->counts["connect"] > 0; }));
  a->disconnect("obd");
  {
    std::lock_guard lk(portal_->mu);
    portal_->holdConnect = false;
    portal_->cv.notify_all();
  }
  ASSERT_TRUE(portal_->WaitFor([&] { return portal_->counts["end"] > 0; }));
  EXPECT_EQ(portal_->Ends(), (std::vector<std::pair<std::string, std::string>>{{"req-1", ""}}));
  EXPECT_EQ(portal_->Calls("status"), 0);
}

// The whole road of an "obd" connection to a shop end: connected, the scan
// arrives, the technician disconnects and the shop hears the goodbye; the
// portal learns the VIN.
TEST_F(TechTest, ConnectsReadsTheScanAndSaysGoodbye) {
  auto a = tech();
  ASSERT_TRUE(a);
  Identity shop;
  offer(*a, shop, "o-b1a44a99b5c5", "obd");
  auto& s = shopFor(*a, shop, 1);
  acceptRequests();
  ASSERT_TRUE(a->connect(shop.Hex(), "o-b1a44a99b5c5"));
  ASSERT_TRUE(waitState(*a, [](Json j) { return j["conn"]["scan"].is_object(); }));
  auto j = ToJSON(a->state())["conn"];
  EXPECT_EQ(j["status"], "connected");
  EXPECT_EQ(j["scan"]["vin"], "1FTFW1E51NFA00001");
  EXPECT_EQ(j["scan"]["modules"][0]["name"], "Motor (PCM)");
  EXPECT_FALSE(j["scanning"]);
  EXPECT_GT(j["since"].get<std::int64_t>(), 0);
  EXPECT_TRUE(j["facts"].is_object());
  EXPECT_FALSE(j.contains("gate"));
  ASSERT_TRUE(waitState(*a, [](Json j) { return j["conn"]["rttMs"].get<std::int64_t>() > 0; }));
  EXPECT_TRUE(a->Busy());

  a->disconnect("obd");
  std::string bye = "?";
  ASSERT_TRUE(s.WaitBye(&bye));
  EXPECT_EQ(bye, "");
  EXPECT_TRUE(ToJSON(a->state())["conn"].is_null());
  auto ends = portal_->Ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], (std::pair<std::string, std::string>{"req-1", "1FTFW1E51NFA00001"}));
}

TEST_F(TechTest, TheShopsGoodbyeEndsTheConnection) {
  for (std::string reason : {"", "El taller dejó de compartir el aparato."}) {
    SCOPED_TRACE(reason);
    auto a = tech();
    ASSERT_TRUE(a);
    Identity shop;
    offer(*a, shop, "o-b1a44a99b5c5", "obd");
    int req;
    {
      std::lock_guard lk(portal_->mu);
      portal_->answerWith = "accepted";
      req = portal_->nextReq + 1;
    }
    auto& s = shopFor(*a, shop, req);
    ASSERT_TRUE(a->connect(shop.Hex(), "o-b1a44a99b5c5"));
    ASSERT_TRUE(waitState(*a, connIs("connected")));
    s.Kick(reason);
    ASSERT_TRUE(waitState(*a, connIs("ended")));
    EXPECT_EQ(ToJSON(a->state())["conn"]["error"],
              reason.empty() ? "El taller terminó la conexión." : reason);
    ASSERT_TRUE(portal_->WaitFor([&] { return portal_->counts["end"] > 0; }));
    EXPECT_FALSE(a->Busy());
    // It stays until dismissed.
    a->dismiss();
    EXPECT_TRUE(ToJSON(a->state())["conn"].is_null());
    a->Close();
    EXPECT_EQ(portal_->Ends().size(), 1u) << "the end is reported once";
    std::lock_guard lk(portal_->mu);
    portal_->ends.clear();
    portal_->counts.clear();
  }
}

TEST_F(TechTest, ScanThatDoesNotArrive) {
  struct Case {
    FakeShop::Scan scan;
    std::string want;
  } cases[] = {
      {FakeShop::Scan::Nothing, "No llegó la lectura del carro."},
      {FakeShop::Scan::Huge, "No llegó la lectura del carro."},
      {FakeShop::Scan::Silent, "La lectura del carro tardó demasiado."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Options o = options();
    o.Testing.Tech.ScanWait = 500ms;
    auto a = tech(o);
    ASSERT_TRUE(a);
    Identity shop;
    offer(*a, shop, "o-b1a44a99b5c5", "obd");
    int req;
    {
      std::lock_guard lk(portal_->mu);
      portal_->answerWith = "accepted";
      req = portal_->nextReq + 1;
    }
    shopFor(*a, shop, req, c.scan);
    ASSERT_TRUE(a->connect(shop.Hex(), "o-b1a44a99b5c5"));
    ASSERT_TRUE(waitState(*a, [](Json j) { return j["conn"]["scan"].is_object(); }));
    auto j = ToJSON(a->state())["conn"];
    EXPECT_EQ(j["scan"]["error"], c.want);
    EXPECT_FALSE(j["scanning"]);
    EXPECT_EQ(j["status"], "connected");
    a->Close();
  }
}

// A link that stops answering says so: the connection's view carries the
// age of the last answered ping, which passes 5 s while the relay is away,
// and the gate counts the silence as a cut, also once pings are answered
// again.
TEST_F(TechTest, ASilentLinkShowsItsAgeAndCountsAsACut) {
  RelaySwitch relay;
  relay.onDial = [this] { poke(); };
  Options o = options();
  o.LinkGiveUp = 30s;
  o.Testing.Tech.Redial = [&](resilient::Redialer r) { return relay.Wrap(std::move(r)); };
  auto a = tech(o);
  ASSERT_TRUE(a);
  Identity shop;
  offer(*a, shop, "o-b1a44a99b5c5", "obd");
  acceptRequests();
  shopFor(*a, shop, 1);
  ASSERT_TRUE(a->connect(shop.Hex(), "o-b1a44a99b5c5"));
  ASSERT_TRUE(waitState(*a, connIs("connected")));
  ASSERT_TRUE(waitState(*a, [](Json j) { return j["conn"].contains("pingAgeMs"); }));
  EXPECT_LT(ToJSON(a->state())["conn"]["pingAgeMs"].get<int>(), 5000);
  EXPECT_EQ(a->Tech().LinkStats().lastDrop, base::TimePoint{});

  relay.Down();
  ASSERT_TRUE(waitState(
      *a, [](Json j) { return j["conn"].value("pingAgeMs", 0) >= 5000; }, 20s));
  EXPECT_EQ(ToJSON(a->state())["conn"]["status"], "connected");
  EXPECT_GE(a->Tech().LinkStats().lastDrop, base::Clock::now() - 1s) << "a silence going on is a cut now";

  relay.Up();
  ASSERT_TRUE(waitState(
      *a, [](Json j) { return j["conn"].value("pingAgeMs", 99999) < 5000; }, 30s));
  auto stats = a->Tech().LinkStats();
  EXPECT_NE(stats.lastDrop, base::TimePoint{}) << "the silence counts as a cut after it ended";
  EXPECT_LE(stats.lastDrop, stats.lastOK);
}

// The relay goes away while connected: the connection stays "connected"
// while the link redials, and recovers when the relay comes back within the
// give-up time; a relay that stays away ends it after that time.
TEST_F(TechTest, RelayDropsAreRidden) {
  RelaySwitch relay;
  relay.onDial = [this] { poke(); };
  Options o = options();
  o.LinkGiveUp = 4s;
  o.Testing.Tech.Redial = [&](resilient::Redialer r) { return relay.Wrap(std::move(r)); };
  auto a = tech(o);
  ASSERT_TRUE(a);
  Identity shop;
  offer(*a, shop, "o-b1a44a99b5c5", "obd");
  acceptRequests();
  shopFor(*a, shop, 1);
  ASSERT_TRUE(a->connect(shop.Hex(), "o-b1a44a99b5c5"));
  ASSERT_TRUE(waitState(*a, connIs("connected")));

  // Away for less than the give-up time: redials fail meanwhile.
  relay.Down();
  int before = relay.Dials();
  ASSERT_TRUE(waitState(*a, [&](Json) { return relay.Dials() >= before + 2; }));
  EXPECT_EQ(ToJSON(a->state())["conn"]["status"], "connected");
  relay.Up();
  // Pings are answered again over a new relay link.
  auto since = base::Clock::now();
  ASSERT_TRUE(waitState(*a, [&](Json j) {
    return a->Tech().LinkStats().lastOK > since || j["conn"]["status"] != "connected";
  }));
  EXPECT_EQ(ToJSON(a->state())["conn"]["status"], "connected");
  EXPECT_NE(a->Tech().LinkStats().lastDrop, base::TimePoint{});

  // Away for good.
  relay.Down();
  ASSERT_TRUE(waitState(*a, connIs("error")));
  EXPECT_EQ(ToJSON(a->state())["conn"]["error"], "Se perdió la conexión con el taller.");
}

TEST_F(TechTest, NoTunnelWithinTheFirstContactTime) {
  RelaySwitch relay;
  relay.Down();
  Options o = options();
  o.Testing.Tech.FirstContact = 300ms;
  o.Testing.Tech.Redial = [&](resilient::Redialer r) { return relay.Wrap(std::move(r)); };
  auto a = tech(o);
  ASSERT_TRUE(a);
  Identity shop;
  offer(*a, shop, "o-b1a44a99b5c5", "obd");
  acceptRequests();
  ASSERT_TRUE(a->connect(shop.Hex(), "o-b1a44a99b5c5"));
  ASSERT_TRUE(waitState(*a, connIs("error")));
  EXPECT_EQ(ToJSON(a->state())["conn"]["error"],
            "No se pudo abrir el túnel con el taller. Revisa el internet de las dos computadoras.");
}

TEST_F(TechTest, USBIsForwardedAndDetachedAtTheEnd) {
  auto probe = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(probe);
  int port = (*probe)->Port();
  (*probe)->Close();
  // The port is free only once the listener is gone (a closed listener
  // still takes connections on Windows).
  probe->reset();

  auto usb = std::make_shared<USBFake>();
  Options o = options();
  o.USB = usb;
  o.USBPort = port;
  auto a = tech(o);
  ASSERT_TRUE(a);
  Identity shop;
  offer(*a, shop, "u-1-4.2", "usb");
  offer(*a, shop, "u-usb1", "usb");
  acceptRequests();
  shopFor(*a, shop, 1);
  ASSERT_TRUE(a->connect(shop.Hex(), "u-1-4.2"));
  ASSERT_TRUE(
      waitState(*a, [](Json j) { return j["conn"]["usbOn"] == true || j["conn"].contains("usbErr"); }));
  ASSERT_EQ(ToJSON(a->state())["conn"]["usbOn"], true) << ToJSON(a->state())["conn"].dump();
  {
    std::lock_guard lk(usb->mu);
    ASSERT_EQ(usb->attached.size(), 1u);
    EXPECT_EQ(usb->attached[0], (std::pair<int, std::string>{port, "1-4.2"}));
  }
  // What the local USB/IP client sends reaches the shop (which echoes it).
  auto c = net::DialTimeout(fmt::format("127.0.0.1:{}", port), 5s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(base::WriteAll(**c, "OP_REQ_IMPORT"));
  std::string back(13, '\0');
  ASSERT_TRUE(base::ReadFull(**c, base::MutableByteSpan(reinterpret_cast<std::uint8_t*>(back.data()), 13)));
  EXPECT_EQ(back, "OP_REQ_IMPORT");

  a->disconnect("usb");
  {
    std::lock_guard lk(usb->mu);
    EXPECT_EQ(usb->detached, std::vector<std::string>{"1-4.2"});
  }
  // The connection's life has ended and its listener is gone.
  ASSERT_TRUE(a->WaitTasks(20s));
  EXPECT_FALSE(net::DialTimeout(fmt::format("127.0.0.1:{}", port), 2s)) << "the listener is closed";

  // A device id that holds no bus id, and a port that another program holds.
  auto held = net::Listen(fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(held);
  struct Case {
    std::string id, want;
  } cases[] = {
      {"u-usb1", "El aparato USB del taller tiene un nombre no válido."},
      {"u-1-4.2", fmt::format("Otro programa está usando el puerto USB (127.0.0.1:{}).", port)},
  };
  for (const auto& k : cases) {
    int req;
    {
      std::lock_guard lk(portal_->mu);
      req = portal_->nextReq + 1;
    }
    shopFor(*a, shop, req);
    ASSERT_TRUE(a->connect(shop.Hex(), k.id));
    ASSERT_TRUE(waitState(*a, [](Json j) { return j["conn"].contains("usbErr"); }));
    auto j = ToJSON(a->state())["conn"];
    EXPECT_EQ(j["usbErr"], k.want);
    EXPECT_EQ(j["status"], "connected");
    a->disconnect("usb");
  }
  std::lock_guard lk(usb->mu);
  EXPECT_EQ(usb->attached.size(), 1u);
}

// A viewer whose pictures the test sets.
class FakeViewer : public tech::ScreenViewer {
 public:
  base::Result<std::optional<ScreenPicture>> CurrentJPEG(int quality) override {
    std::lock_guard lk(mu);
    EXPECT_EQ(quality, 70);
    ++asked;
    cv.notify_all();
    return pic;
  }
  base::Status Send(const ScreenEvent& e) override {
    std::lock_guard lk(mu);
    sent.push_back(e);
    return {};
  }
  int Width() override {
    std::lock_guard lk(mu);
    return pic ? 1280 : 0;
  }
  void Set(std::string jpeg, std::uint64_t version) {
    std::lock_guard lk(mu);
    pic = ScreenPicture{std::move(jpeg), version};
  }
  bool WaitAsked(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return asked >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::optional<ScreenPicture> pic;
  std::vector<ScreenEvent> sent;
  int asked = 0;
};

// Collects what the picture stream writes.
class Recorder : public net::HttpResponseWriter {
 public:
  net::HttpHeaders& Headers() override { return h; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Status Write(std::string_view d) override {
    std::lock_guard lk(mu);
    body += d;
    return {};
  }
  base::Status Flush() override {
    head = true;
    return {};
  }
  bool HeadSent() const override { return head; }
  std::string Body() {
    std::lock_guard lk(mu);
    return body;
  }

  net::HttpHeaders h;
  int status = 0;
  bool head = false;
  std::mutex mu;
  std::string body;
};

TEST_F(TechTest, ScreenViewerStreamAndInput) {
  auto viewer = std::make_shared<FakeViewer>();
  Options o = options();
  o.NewScreenViewer = [&](base::StreamPtr) -> base::Result<std::shared_ptr<ScreenViewer>> { return viewer; };
  auto a = tech(o);
  ASSERT_TRUE(a);
  Identity shop;
  offer(*a, shop, "p-pantalla", "screen");
  acceptRequests();
  // No viewer yet: the stream has nothing to show, input goes nowhere.
  {
    net::HttpRequest r;
    r.ctx = base::Context::WithCancel(base::Context::Background());
    Recorder w;
    a->screenStream(r, w);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.Body(), "sin pantalla\n");
    EXPECT_TRUE(a->screenInput(Json{{"kind", "move"}}));
  }
  shopFor(*a, shop, 1);
  ASSERT_TRUE(a->connect(shop.Hex(), "p-pantalla"));
  // The viewer is there once the picture stream answers at all.
  ASSERT_TRUE(waitState(*a, [&](Json) {
    net::HttpRequest gone;
    gone.ctx = base::Context::WithCancel(base::Context::Background());
    gone.ctx->Cancel();
    Recorder w;
    a->screenStream(gone, w);
    return w.status == 200;
  }));
  EXPECT_FALSE(ToJSON(a->state())["screenConn"].contains("screenOn"));

  net::HttpRequest r;
  r.ctx = base::Context::WithCancel(base::Context::Background());
  Recorder w;
  std::jthread streamer([&] { a->screenStream(r, w); });
  ASSERT_TRUE(viewer->WaitAsked(2));
  EXPECT_EQ(w.Body(), "") << "nothing before the first picture";
  viewer->Set("JPEG-1", 1);
  ASSERT_TRUE(viewer->WaitAsked(viewer->asked + 3));
  viewer->Set("JPEG-22", 2);
  ASSERT_TRUE(viewer->WaitAsked(viewer->asked + 3));
  r.ctx->Cancel();
  streamer.join();
  EXPECT_EQ(w.h.Get("Content-Type"), "multipart/x-mixed-replace; boundary=vantrelframe");
  EXPECT_EQ(w.h.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.Body(),
            "--vantrelframe\r\nContent-Type: image/jpeg\r\nContent-Length: 6\r\n\r\nJPEG-1\r\n"
            "--vantrelframe\r\nContent-Type: image/jpeg\r\nContent-Length: 7\r\n\r\nJPEG-22\r\n");
  EXPECT_EQ(ToJSON(a->state())["screenConn"]["screenOn"], true);

  ASSERT_TRUE(a->screenInput(Json{{"kind", "down"}, {"x", 0.25}, {"y", 0.5}, {"button", 2}}));
  ASSERT_TRUE(a->screenInput(Json{{"kind", "scroll"}, {"scroll", -1}, {"x", "no"}}));
  ASSERT_TRUE(a->screenInput(Json{{"kind", "text"}, {"text", "ñ"}, {"key", 65}}));
  ASSERT_TRUE(a->screenInput(Json{{"kind", "wiggle"}, {"x", 0.5}}));
  std::lock_guard lk(viewer->mu);
  ASSERT_EQ(viewer->sent.size(), 3u) << "an unknown kind sends nothing";
  EXPECT_EQ(viewer->sent[0].Kind, 2);
  EXPECT_EQ(viewer->sent[0].Button, 2);
  EXPECT_DOUBLE_EQ(viewer->sent[0].X, 0.25);
  EXPECT_DOUBLE_EQ(viewer->sent[0].Y, 0.5);
  EXPECT_EQ(viewer->sent[1].Kind, 4);
  EXPECT_EQ(viewer->sent[1].Scroll, -1);
  EXPECT_DOUBLE_EQ(viewer->sent[1].X, 0);
  EXPECT_EQ(viewer->sent[2].Kind, 7);
  EXPECT_EQ(viewer->sent[2].Text, "ñ");
  EXPECT_EQ(viewer->sent[2].Key, 65u);
}

TEST_F(TechTest, ScreenWithoutAViewerSaysSo) {
  auto a = tech();
  ASSERT_TRUE(a);
  Identity shop;
  offer(*a, shop, "p-pantalla", "screen");
  acceptRequests();
  shopFor(*a, shop, 1);
  ASSERT_TRUE(a->connect(shop.Hex(), "p-pantalla"));
  ASSERT_TRUE(waitState(*a, [](Json j) { return j["screenConn"].contains("screenErr"); }));
  auto j = ToJSON(a->state())["screenConn"];
  EXPECT_EQ(j["screenErr"], "No se pudo abrir la pantalla del taller.");
  EXPECT_EQ(j["status"], "connected");
}

// A technician computer and a shop computer, each a whole engine, through
// the portal and a relay of this process: the shop offers the practice car
// and accepts by itself, the technician reads the car's quick scan, and
// both sides report the end with its VIN.
TEST_F(TechTest, ReadsThePracticeCarThroughARealShopSession) {
  portal_->AddUser("ana@taller.mx", "secreta", "Ana Taller");
  Options so = options();
  so.DataDir = dir_.str("shop");
  so.StationName = "Taller Norte";
  so.Devices = std::make_shared<PracticeProvider>();
  so.Testing.Shop.StationInterval = 50ms;
  auto shop = start(so);
  ASSERT_TRUE(shop);
  ASSERT_TRUE(shop->setRole("taller"));
  ASSERT_TRUE(shop->login("ana@taller.mx", "secreta"));
  shop->setAutoAccept(true);
  const std::string car = obdID("practice");
  ASSERT_TRUE(shop->setShared(car, true));

  auto a = tech();
  ASSERT_TRUE(a);
  ASSERT_TRUE(portal_->WaitFor([&] {
    auto it = portal_->stations.find(shop->PublicKey());
    return it != portal_->stations.end() && !it->second.empty();
  }));
  a->Tech().RefreshRemote(true);
  auto remote = ToJSON(a->state())["remote"];
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0]["name"], "Carro de práctica (simulado)");

  ASSERT_TRUE(a->connect(shop->PublicKey(), car));
  ASSERT_TRUE(waitState(
      *a, [](Json j) { return j["conn"]["scan"].is_object(); }, 60s));
  auto j = ToJSON(a->state())["conn"];
  EXPECT_EQ(j["status"], "connected");
  EXPECT_EQ(j["scan"]["vin"], "1FTFW1E51NFA00001");
  EXPECT_FALSE(j["scan"].contains("error")) << j["scan"].dump();
  EXPECT_FALSE(j["scan"]["modules"].empty());
  EXPECT_EQ(j["stationName"], "Taller Norte");
  EXPECT_TRUE(shop->Busy());
  EXPECT_EQ(ToJSON(shop->state())["local"][0]["busy"], true);

  a->disconnect("obd");
  ASSERT_TRUE(portal_->WaitFor([&] { return portal_->counts["end"] >= 2; }, 20s));
  auto ends = portal_->Ends();
  ASSERT_EQ(ends.size(), 2u) << "each side reports the end once";
  for (const auto& e : ends)
    EXPECT_EQ(e, (std::pair<std::string, std::string>{"req-1", "1FTFW1E51NFA00001"}));
  EXPECT_FALSE(a->Busy());
}

TEST_F(TechTest, RemoteListLeavesOutThisComputerAndReportsPortalErrors) {
  auto a = tech();
  ASSERT_TRUE(a);
  Identity shop;
  portal_->Offer({a->PublicKey(), "Yo", "o-b1a44a99b5c5", "Mío", "obd", false});
  portal_->Offer({shop.Hex(), "Taller Norte", "o-b1a44a99b5c5", "Suyo", "obd", true});
  auto s = ToJSON(a->state());
  ASSERT_EQ(s["remote"].size(), 1u);
  EXPECT_EQ(s["remote"][0]["name"], "Suyo");
  EXPECT_EQ(s["remote"][0]["busy"], true);
  EXPECT_FALSE(s.contains("remoteErr"));
  int calls = portal_->Calls("devices");
  (void)a->state();
  EXPECT_EQ(portal_->Calls("devices"), calls) << "at most every 2 s";

  portal_->SetDown(true);
  a->Tech().RefreshRemote(true);
  s = ToJSON(a->state());
  EXPECT_EQ(s["remoteErr"], "No hay conexión con el portal: dial tcp 127.0.0.1:9: connection refused");
  EXPECT_EQ(s["remote"].size(), 1u) << "the list keeps its content";

  portal_->SetDown(false);
  {
    std::lock_guard lk(portal_->mu);
    portal_->sessions.clear();
  }
  a->Tech().RefreshRemote(true);
  s = ToJSON(a->state());
  EXPECT_FALSE(s["loggedIn"]) << "an expired session signs out";
}

}  // namespace
}  // namespace vantrel::engine
