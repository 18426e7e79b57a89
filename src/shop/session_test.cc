// Shop sessions: the link to a test technician, every service, and the ways
// a session ends.
#include <future>

#include "diag/scan.h"
#include "j2534rpc/rpc.h"
#include "j2534wire/wire.h"
#include "link/streams.h"
#include "net/tcp.h"
#include "passthru/passthru.h"
#include "shop/providers.h"
#include "shop/testing/shop_testing.h"
#include "vci/simcar.h"

namespace vantrel::shop::testing {
namespace {

LocalDevice tool(const std::string& local) { return {obdID(local), "Escáner " + local, "obd", "", local}; }

struct Reply {
  std::uint32_t code = 0;
  std::string text;
  bool ok = false;
};

// One J2534 call on `s` (a PassThruClose of device 1) and its reply head.
Reply call(base::Stream& s, std::uint32_t id) {
  Reply r;
  if (!j2534rpc::WriteFrame(s, j2534wire::kClose, id, base::Bytes{0, 0, 0, 1})) return r;
  auto f = j2534rpc::ReadFrame(s);
  if (!f) return r;
  EXPECT_EQ(f->Type, j2534wire::ReplyTo(j2534wire::kClose));
  EXPECT_EQ(f->ID, id);
  j2534rpc::Dec d(f->Payload);
  r.code = d.U32();
  r.text = d.Str();
  r.ok = d.Ok();
  return r;
}

// The technician's side of the goodbyes: reads every "bye" the shop sends.
class ByeCounter {
 public:
  explicit ByeCounter(link::Link& l)
      : l_(l), th_([this, &l] {
          for (;;) {
            auto s = l.Accept();
            if (!s) return;
            if ((*s)->Service() == "bye") {
              std::string text = link::readBye(**s);
              std::lock_guard lk(mu_);
              texts_.push_back(text);
              cv_.notify_all();
            }
            (void)(*s)->Close();
          }
        }) {}
  // The link ends first, so that the reading task ends.
  ~ByeCounter() { l_.Close(); }
  std::vector<std::string> Texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }
  bool WaitOne(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return !texts_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  link::Link& l_;
  std::jthread th_;
};

class SessionTest : public ShopFixture {
 protected:
  void StartWith(std::vector<LocalDevice> tools, std::vector<LocalDevice> usb = {}) {
    provider_ = std::make_shared<fakeProvider>();
    provider_->list = std::move(tools);
    Opts().Devices = provider_;
    usb_ = std::make_shared<fakeUSB>();
    usb_->list = std::move(usb);
    Opts().USB = usb_;
    Start();
  }
  std::vector<std::pair<std::string, std::string>> Ends() {
    std::lock_guard lk(portal_->mu);
    return portal_->ends;
  }

  std::shared_ptr<fakeProvider> provider_;
  std::shared_ptr<fakeUSB> usb_;
};

TEST_F(SessionTest, KickSaysGoodbyeAndTheSessionFinishes) {
  auto d = tool("t1");
  StartWith({d});
  auto s = Accept(d);
  ASSERT_TRUE(s);
  auto tech = Tech();
  ByeCounter byes(*tech);
  auto v = State();
  ASSERT_EQ(v.local.size(), 1u);
  EXPECT_TRUE(v.local[0].busy);
  EXPECT_EQ(v.local[0].user, "Ana");
  EXPECT_GT(v.local[0].since, 0);
  EXPECT_TRUE(side_->Busy());

  side_->Kick(d.ID);
  ASSERT_TRUE(s->ended().Wait(20s));
  EXPECT_EQ(byes.Texts(), std::vector<std::string>{"El taller terminó la conexión."});
  EXPECT_EQ(Ends(), (std::vector<std::pair<std::string, std::string>>{{"r1", ""}}));
  EXPECT_EQ(side_->Session(d.ID), nullptr);
  EXPECT_FALSE(side_->Busy());
  EXPECT_FALSE(State().local[0].busy);
  // The device is free for the next request.
  List({Request("r2", d)});
  side_->Tick();
  ASSERT_TRUE(side_->Answer("r2", true));
  EXPECT_NE(side_->Session(d.ID), nullptr);
}

TEST_F(SessionTest, StopTwiceAndRacingStopsSendOneGoodbye) {
  auto d = tool("t1");
  StartWith({d});
  auto s = Accept(d);
  auto tech = Tech();
  ByeCounter byes(*tech);
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { s->stop(i % 2 ? "uno" : "dos"); });
    ts.emplace_back([&] { side_->Kick(d.ID); });
  }
  ASSERT_TRUE(s->ended().Wait(20s));
  EXPECT_EQ(byes.Texts().size(), 1u);
  EXPECT_EQ(Ends().size(), 1u);
  s->stop("otra vez");  // after the end: nothing
  EXPECT_EQ(byes.Texts().size(), 1u);
}

TEST_F(SessionTest, NewerSessionIsNotRemovedByAnOlderFinish) {
  auto d = tool("t1");
  StartWith({d});
  // Two sessions on one device, as two acceptances decided side by side
  // would make them: the station keeps the newer one.
  auto s = Accept(d, "new");
  ASSERT_TRUE(s);
  auto older = std::make_shared<shopSession>(side_->SessionDeps(d.ID), "old", d, "Ana", "room-old",
                                             base::Bytes(32), std::chrono::system_clock::now());
  // stop and finish racing on the older one: done once, one end reported.
  {
    std::jthread a([&] { older->stop(""); });
    std::jthread b([&] { older->abandon(); });
  }
  EXPECT_EQ(side_->Session(d.ID), s);
  EXPECT_EQ(Ends(), (std::vector<std::pair<std::string, std::string>>{{"old", ""}}));
  side_->Kick(d.ID);
  ASSERT_TRUE(s->ended().Wait(20s));
  EXPECT_EQ(side_->Session(d.ID), nullptr);
  EXPECT_EQ(Ends(), (std::vector<std::pair<std::string, std::string>>{{"old", ""}, {"new", ""}}));
}

TEST_F(SessionTest, ByeFromTheTechnicianEndsTheSession) {
  auto d = tool("t1");
  StartWith({d});
  auto s = Accept(d);
  auto tech = Tech();
  ByeCounter byes(*tech);  // the shop answers with a goodbye of its own
  link::sendBye([&](std::string_view svc) -> base::Result<base::StreamPtr> { return tech->Open(svc); },
                "me voy");
  ASSERT_TRUE(s->ended().Wait(20s));
  EXPECT_EQ(Ends().size(), 1u);
  EXPECT_EQ(side_->Session(d.ID), nullptr);
}

TEST_F(SessionTest, StopReasons) {
  struct Case {
    const char* name;
    std::function<void(Side&, const LocalDevice&)> act;
    std::string bye;
  } cases[] = {
      {"unshare", [](Side& a, const LocalDevice& d) { ASSERT_TRUE(a.SetShared(d.ID, false)); },
       "El taller dejó de compartir el aparato."},
      // Sign-out and role change: the engine stops everything with this text.
      {"sign-out",
       [this](Side& a, const LocalDevice&) { a.StopAll("Se cerró la sesión en el taller.", sid_); },
       "Se cerró la sesión en el taller."},
      {"close",
       [](Side& a, const LocalDevice&) {
         a.Closing();
         a.Close();
       },
       ""},
  };
  auto d = tool("t1");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (side_) CloseSide();
    sid_ = portal_->AddSession("taller@demo.test");
    StartWith({d});
    std::string req = "r" + std::to_string(++n);
    auto s = Accept(d, req);
    side_->Tick();
    ASSERT_TRUE(State().announced);
    int stops = portal_->Calls("stop");
    auto tech = Tech(req);
    ByeCounter byes(*tech);
    c.act(*side_, d);
    // Sign-out, role change and Close wait for the session to finish.
    if (std::string_view(c.name) != "unshare") EXPECT_TRUE(s->ended().Fired());
    ASSERT_TRUE(s->ended().Wait(20s));
    EXPECT_EQ(Ends().back().first, req);
    // The goodbye travels on its own: the session may end before it lands.
    EXPECT_TRUE(byes.WaitOne());
    EXPECT_EQ(byes.Texts(), std::vector<std::string>{c.bye});
    // Everything but the unsharing withdraws the station (the unsharing's
    // own tick does it in the background).
    if (c.bye != "El taller dejó de compartir el aparato.") EXPECT_EQ(portal_->Calls("stop"), stops + 1);
  }
}

TEST_F(SessionTest, NoAnswerForTooLongEndsTheSession) {
  auto d = tool("t1");
  StartWith({d});
  linkTune_ = [](link::Config& c) {
    c.PingInterval = 20ms;
    c.PingTimeout = 50ms;
    c.GiveUpAfter = 300ms;
  };
  // No technician ever comes.
  auto s = Accept(d);
  ASSERT_TRUE(s->ended().Wait(20s));
  EXPECT_TRUE(WaitLog("vantrel: session with Ana ended: no answer"));
  EXPECT_EQ(Ends().size(), 1u);
  // The device's row tells the shop, until a new session starts on it.
  ASSERT_EQ(State().local.size(), 1u);
  EXPECT_FALSE(State().local[0].busy);
  EXPECT_EQ(State().local[0].notice, "Se perdió la conexión con el técnico.");
  linkTune_ = nullptr;
  auto again = Accept(d, "r2");
  EXPECT_EQ(State().local[0].notice, "");
  again->stop("");
  ASSERT_TRUE(again->ended().Wait(20s));
  EXPECT_EQ(State().local[0].notice, "") << "a session the shop ended says nothing of a lost link";
}

TEST_F(SessionTest, J2534Refusals) {
  auto lockedTool = tool("locked");
  auto failingTool = tool("failing");
  LocalDevice usb{"u-1-4", "Llave", "usb", "", "1-4"};
  testing_.DriverLockLimit = 200ms;
  testing_.DriverOpenPause = 5ms;
  StartWith({lockedTool, failingTool}, {usb});
  // Another service holds the locked tool for longer than the limit.
  auto held = side_->DeviceLock(lockedTool.ID);
  held->lock();

  const std::string longText =
      "El escaner del taller esta ocupado por otro programa. Cierra el programa del escaner (RLink/Topdon, "
      "ForScan...) en la computadora del taller y vuelve a intentar.";
  struct Case {
    LocalDevice dev;
    std::uint32_t code;
    std::string text;
  } cases[] = {
      {usb, 8, "El taller no esta compartiendo un escaner."},
      {lockedTool, 14, "El escaner del taller esta ocupado. Intente de nuevo."},
      {failingTool, 14, longText.substr(0, 79)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev.ID);
    std::string req = "r" + std::to_string(++n);
    ASSERT_TRUE(Accept(c.dev, req));
    auto tech = Tech(req);
    auto s = tech->Open("j2534");
    ASSERT_TRUE(s);
    // Every call gets the refusal, until the technician gives up.
    for (std::uint32_t id = 1; id <= 2; ++id) {
      auto r = call(**s, id);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.text, c.text);
    }
  }
  held->unlock();
  EXPECT_EQ(provider_->Opens("j2534:failing"), 7);
  EXPECT_EQ(provider_->Opens("j2534:locked"), 0);
  EXPECT_TRUE(WaitLog("vantrel: open J2534 driver: fake: cannot open"));
}

TEST_F(SessionTest, J2534StreamWaitsForTheDeviceAndJoinsIt) {
  auto d = tool("t1");
  testing_.DriverLockLimit = 20s;
  StartWith({d});
  base::StreamPtr driverEnd;
  base::Signal opened;
  provider_->open = [&](const std::string&) -> base::Result<base::StreamPtr> {
    auto [near, far] = base::Pipe();
    driverEnd = far;
    opened.Fire();
    return near;
  };
  auto s = Accept(d);
  auto held = side_->DeviceLock(d.ID);
  held->lock();
  auto tech = Tech();
  auto j = tech->Open("j2534");
  ASSERT_TRUE(j);
  ASSERT_TRUE(base::WriteAll(**j, "hola"));
  // The stream waits for the lock, not for the limit.
  held->unlock();
  ASSERT_TRUE(opened.Wait(20s));
  std::uint8_t buf[4];
  ASSERT_TRUE(base::ReadFull(*driverEnd, buf));
  EXPECT_EQ(base::AsString(buf), "hola");
  EXPECT_TRUE(State().local[0].driver);
  ASSERT_TRUE(base::WriteAll(*driverEnd, "chau"));
  ASSERT_TRUE(base::ReadFull(**j, buf));
  EXPECT_EQ(base::AsString(buf), "chau");
  // The driver going away ends the technician's stream.
  ASSERT_TRUE(driverEnd->Close());
  EXPECT_EQ(readAll(**j), "");
}

TEST_F(SessionTest, QuickScanAndStreamsThatAreClosedAtOnce) {
  auto practice = std::make_shared<PracticeProvider>();
  Opts().Devices = practice;
  auto usb = std::make_shared<fakeUSB>();
  LocalDevice usbDev{"u-1-4", "Llave", "usb", "", "1-4"};
  usb->list = std::vector<LocalDevice>{usbDev};
  Opts().USB = usb;
  Start();
  auto car = (*practice->ListOBD())[0];
  ASSERT_TRUE(Accept(car, "r1"));
  ASSERT_TRUE(Accept(usbDev, "r2"));
  auto obdTech = Tech("r1");
  auto usbTech = Tech("r2");
  auto ask = [](link::Link& l, const char* service) {
    auto s = l.Open(service);
    EXPECT_TRUE(s);
    if (!s) return std::string("<no stream>");
    (void)(*s)->CloseWrite();
    return readAll(**s);
  };

  std::string line = ask(*obdTech, "scan");
  ASSERT_TRUE(line.ends_with("\n")) << line;
  auto r = diag::ParseScanResult(line);
  ASSERT_TRUE(r) << line;
  EXPECT_EQ(r->VIN, "1FTFW1E51NFA00001");
  EXPECT_EQ(r->Error, "");
  EXPECT_FALSE(r->Modules.empty());

  // Closed without a body: a scan of a USB session, bus frames of a USB
  // session, names no service has.
  for (auto [l, service] : {std::pair{usbTech.get(), "scan"}, std::pair{usbTech.get(), "passthru"},
                            std::pair{obdTech.get(), "usbip"}, std::pair{obdTech.get(), "screen"},
                            std::pair{obdTech.get(), "nada"}}) {
    EXPECT_EQ(ask(*l, service), "") << service;
  }

  // The VIN of the scan goes to the portal with the end of the session.
  side_->Kick(car.ID);
  ASSERT_TRUE(WaitPortal([&] { return !portal_->ends.empty(); }));
  EXPECT_EQ(Ends()[0], std::make_pair(std::string("r1"), std::string("1FTFW1E51NFA00001")));
}

// The practice car as a slow real bus: an empty receive waits out its
// timeout in real time, as a scan tool's does (the car itself only runs its
// clock on). Behind the bus frame protocol a quick scan then takes the real
// sum of its timeouts, about 10 s. `discovering` is raised when the scan,
// having read the VIN, starts looking for modules.
class watchedCar final : public vci::Bus {
 public:
  base::Signal discovering;

  void Close() override { car_->Close(); }
  base::Status Connect(bool ext, int baud) override { return car_->Connect(ext, baud); }
  base::Status Disconnect() override { return car_->Disconnect(); }
  base::Status Flush() override { return car_->Flush(); }
  vci::Time Now() override { return car_->Now(); }
  base::Result<std::optional<vci::Frame>> Recv(vci::Duration t) override {
    // Frames only come from a send, and the protocol serves one request at
    // a time: an empty queue stays empty for the whole wait.
    if (car_->Queued() == 0) std::this_thread::sleep_for(t);
    return car_->Recv(t);
  }
  base::Status Send(const vci::Frame& f) override {
    if (f.ID == 0x7DF && f.Data.size() >= 3 && f.Data[1] == 0x01 && f.Data[2] == 0x00) discovering.Fire();
    return car_->Send(f);
  }
  base::Result<double> Volts() override { return car_->Volts(); }

 private:
  vci::SimCarPtr car_ = vci::PracticeCar();
};

// A "scan" stream whose answer is read on a task of its own; the stream is
// closed on the way out, so a test that fails early does not wait for it.
struct scanAsked {
  explicit scanAsked(link::Link& l) {
    auto opened = l.Open("scan");
    EXPECT_TRUE(opened);
    if (!opened) return;
    s = *opened;
    (void)s->CloseWrite();
    body = std::async(std::launch::async, [st = s] { return readAll(*st); });
  }
  ~scanAsked() {
    if (s) (void)s->Close();
  }
  // The answer, or nullopt when none came within 20 s.
  std::optional<std::string> get() {
    if (!body.valid() || body.wait_for(20s) != std::future_status::ready) return std::nullopt;
    return body.get();
  }

  mux::StreamPtr s;
  std::future<std::string> body;
};

// The factory software comes before the quick scan: a "j2534" stream that
// arrives while a scan reads the car gets the device at the scan's next bus
// request (well within the 1 s it is given here, where the scan would hold
// the device for seconds more); the scan says it was cut short and keeps
// what it read; and no scan starts while the stream holds the device.
TEST_F(SessionTest, J2534StreamTakesTheDeviceFromTheQuickScan) {
  auto d = tool("car");
  testing_.DriverLockLimit = 1s;
  StartWith({d});
  watchedCar car;
  std::vector<std::jthread> served;
  base::StreamPtr driverEnd;
  base::Signal opened;
  provider_->open = [&](const std::string& kind) -> base::Result<base::StreamPtr> {
    auto [near, far] = base::Pipe();
    if (kind.starts_with("obd:")) {
      served.emplace_back([&car, far = far] {
        (void)passthru::Serve(*far, car);
        (void)far->Close();
      });
    } else {
      driverEnd = far;
      opened.Fire();
    }
    return near;
  };
  auto s = Accept(d);
  auto tech = Tech();
  scanAsked scan(*tech);
  ASSERT_TRUE(car.discovering.Wait(20s));

  auto asked = base::Clock::now();
  auto j = tech->Open("j2534");
  ASSERT_TRUE(j);
  ASSERT_TRUE(base::WriteAll(**j, "hola"));
  ASSERT_TRUE(opened.Wait(20s));
  std::printf("the J2534 stream had the device %lld ms after it was opened\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - asked).count()));
  std::uint8_t buf[4];
  ASSERT_TRUE(base::ReadFull(*driverEnd, buf));
  EXPECT_EQ(base::AsString(buf), "hola");

  auto line = scan.get();
  ASSERT_TRUE(line);
  auto r = diag::ParseScanResult(*line);
  ASSERT_TRUE(r) << *line;
  EXPECT_TRUE(r->Interrupted) << *line;
  EXPECT_EQ(r->Error, "");
  EXPECT_EQ(r->VIN, "1FTFW1E51NFA00001");
  EXPECT_TRUE(WaitLog("vantrel: quick scan: gave the device to the factory software"));

  // While the factory software holds the device no scan starts.
  scanAsked again(*tech);
  auto notStarted = again.get();
  ASSERT_TRUE(notStarted);
  auto refused = diag::ParseScanResult(*notStarted);
  ASSERT_TRUE(refused) << *notStarted;
  EXPECT_EQ(refused->Error, "No se leyó el carro: el programa de fábrica está usando el escáner.");
  EXPECT_FALSE(refused->Interrupted);
  EXPECT_EQ(provider_->Opens("obd:car"), 1);
  EXPECT_TRUE(State().local[0].driver);

  // The VIN the cut scan read goes to the portal with the session's end.
  ASSERT_TRUE(driverEnd->Close());
  side_->Kick(d.ID);
  ASSERT_TRUE(s->ended().Wait(20s));
  ASSERT_TRUE(WaitPortal([&] { return !portal_->ends.empty(); }));
  EXPECT_EQ(Ends()[0], std::make_pair(std::string("r1"), std::string("1FTFW1E51NFA00001")));
}

TEST_F(SessionTest, NoticesShowForTwoMinutes) {
  auto d = tool("t1");
  StartWith({d});
  auto s = Accept(d);
  auto tech = Tech();
  auto n = tech->Open("notice");
  ASSERT_TRUE(n);
  ASSERT_TRUE(base::WriteAll(**n, "  Batería baja: 11.2 V \n"));
  ASSERT_TRUE((*n)->CloseWrite());
  EXPECT_EQ(readAll(**n), "");  // the shop closes it once the notice is kept
  auto now = base::Clock::now();
  EXPECT_EQ(s->liveInfo(now).notice, "Batería baja: 11.2 V");
  EXPECT_EQ(State().local[0].notice, "Batería baja: 11.2 V");
  EXPECT_EQ(s->liveInfo(now + 121s).notice, "");
  EXPECT_FALSE(s->liveInfo(now).driver);
}

// A USB/IP client on the link reaches the USB/IP server only with the
// import of the shared device.
TEST_F(SessionTest, USBIPImportCheck) {
  LocalDevice usbDev{"u-1-4", "Llave", "usb", "", "1-4"};
  StartWith({}, {usbDev});
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  usb_->serverAddr = (*ln)->Addr();
  std::string got;
  std::jthread server([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    std::uint8_t head[40];
    if (base::ReadFull(**c, head)) got = base::AsString(head);
    (void)base::WriteAll(**c, "respuesta");
    (void)(*c)->Close();
  });
  ASSERT_TRUE(Accept(usbDev));
  auto tech = Tech();
  auto request = [](std::uint16_t code, std::string busid) {
    std::string b = {0x01, 0x11, static_cast<char>(code >> 8), static_cast<char>(code & 0xff), 0, 0, 0, 0};
    busid.resize(32, '\0');
    return b + busid;
  };
  struct Case {
    std::string bytes, log;
  } refused[] = {
      {request(0x8005, ""),
       "vantrel: usbip refused: usbip: solo se permite conectar el aparato compartido (petición 0x8005)"},
      {request(0x8003, "1-5"), "vantrel: usbip refused: usbip: ese aparato no está compartido"},
  };
  for (const auto& c : refused) {
    auto s = tech->Open("usbip");
    ASSERT_TRUE(s);
    ASSERT_TRUE(base::WriteAll(**s, c.bytes));
    EXPECT_EQ(readAll(**s), "");
    EXPECT_TRUE(WaitLog(c.log));
  }
  auto s = tech->Open("usbip");
  ASSERT_TRUE(s);
  ASSERT_TRUE(base::WriteAll(**s, request(0x8003, "1-4")));
  EXPECT_EQ(readAll(**s), "respuesta");
  server.join();
  EXPECT_EQ(got, request(0x8003, "1-4"));
  (*ln)->Close();
}

}  // namespace
}  // namespace vantrel::shop::testing

namespace vantrel::shop::testing {
namespace {
TEST(SwitchboardTest, JoinsTwoLinks) {
  Switchboard board;
  auto r = link::Link::New(base::Context::Background(), {.Role = 'R', .Redial = board.Side('R', "x")});
  auto i = link::Link::New(base::Context::Background(), {.Role = 'I', .Redial = board.Side('I', "x")});
  ASSERT_TRUE(r && i);
  auto s = (*i)->Open("eco");
  ASSERT_TRUE(s);
  ASSERT_TRUE(base::WriteAll(**s, "hola"));
  ASSERT_TRUE((*s)->CloseWrite());
  auto a = (*r)->Accept();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Service(), "eco");
  EXPECT_EQ(readAll(**a), "hola");
}
}  // namespace
}  // namespace vantrel::shop::testing
