// The virtual scanner bridge inside one process: a technician engine
// connected through a portal in memory and a relay of this process to a
// shop engine sharing the practice car, and a small stand-in for the
// pass-thru library speaking J2534 RPC over loopback TCP.
#include "tech/bridge.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/codec.h"
#include "base/file.h"
#include "base/strings.h"
#include "engine/app.h"
#include "engine/testing/engine_testing.h"
#include "j2534rpc/facts.h"
#include "net/tcp.h"
#include "record/reader.h"
#include "shop/providers.h"

namespace vantrel::engine {
namespace {

using devices::LocalDevice;
using devices::obdID;
using shop::PracticeProvider;

using namespace std::chrono_literals;
using testing::LinkPortal;
using testing::TempDir;
namespace fs = std::filesystem;
namespace rpc = ::vantrel::j2534::rpc;
namespace j2534 = ::vantrel::j2534;
using j2534rpc::Dec;
using j2534rpc::Enc;
using j2534rpc::Msg;

constexpr std::string_view kVIN = "1FTFW1E51NFA00001";
const std::string kWrongKey = "Vantrel: llave equivocada. Cierra y abre Vantrel.";
const std::string kNoObd = "Conectate a un taller en Vantrel (OBD compartido) primero.";
const std::string kNotReady = "El taller aun no esta listo. Intenta de nuevo en un momento.";

// An ISO 15765 message from the tester to the engine module (7E0), or to
// every OBD module (7DF).
Msg toEngine(std::vector<std::uint8_t> service, std::uint8_t low = 0xE0) {
  Msg m{.ProtocolID = j2534::ISO15765, .TxFlags = j2534::ISO15765_FRAME_PAD};
  m.Data = {0x00, 0x00, 0x07, low};
  m.Data.insert(m.Data.end(), service.begin(), service.end());
  return m;
}

Msg canID(std::uint32_t id) {
  Msg m{.ProtocolID = j2534::ISO15765, .TxFlags = j2534::ISO15765_FRAME_PAD};
  m.Data = {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
            static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
  return m;
}

// The service bytes of a message received from the car (after the CAN id).
std::vector<std::uint8_t> serviceOf(const Msg& m) {
  if (m.Data.size() <= 4) return {};
  return {m.Data.begin() + 4, m.Data.end()};
}

// The library's side of one connection: calls numbered from 1, and the
// received-messages and battery frames that arrive meanwhile kept aside.
class FakeLibrary {
 public:
  struct Reply {
    std::uint32_t status = 0;
    std::string text;
    std::vector<std::uint8_t> rest;  // the reply fields after the head
  };

  explicit FakeLibrary(const std::string& addr) {
    auto c = net::DialTimeout(addr, 5s);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    if (!c) return;
    conn_ = *c;
    // Nothing in these tests waits this long: a broken bridge fails, never hangs.
    conn_->SetReadDeadline(base::Clock::now() + 30s);
  }
  ~FakeLibrary() {
    if (conn_) (void)conn_->Close();
  }

  // The hello reply's code and text; nullopt when the bridge closed
  // without a reply.
  std::optional<std::pair<std::uint32_t, std::string>> Hello(std::string_view key,
                                                             std::uint32_t version = 1) {
    if (!conn_ || !j2534rpc::WriteHello(*conn_, version, key)) return std::nullopt;
    return helloReply();
  }
  std::optional<std::pair<std::uint32_t, std::string>> helloReply() {
    auto f = j2534rpc::ReadFrame(*conn_);
    if (!f) return std::nullopt;
    EXPECT_EQ(f->Type, rpc::kHelloReply);
    Dec d(f->Payload);
    std::uint32_t code = d.U32();
    std::string text = d.Str();
    EXPECT_TRUE(d.Ok());
    return std::pair{code, text};
  }
  bool Send(std::uint8_t type, std::uint32_t id, base::ByteSpan payload) {
    return conn_ && j2534rpc::WriteFrame(*conn_, type, id, payload);
  }

  // One call and its reply.
  std::optional<Reply> Call(std::uint8_t type, const Enc& request) {
    std::uint32_t id = ++next_;
    if (!Send(type, id, request.Bytes())) return std::nullopt;
    for (;;) {
      auto f = next();
      if (!f) return std::nullopt;
      if (f->Type != type + rpc::kReplyBit || f->ID != id) {
        ADD_FAILURE() << "unexpected frame type " << int(f->Type) << " id " << f->ID;
        return std::nullopt;
      }
      Dec d(f->Payload);
      Reply r;
      r.status = d.U32();
      r.text = d.Str();
      EXPECT_TRUE(d.Ok());
      size_t head = 4 + 2 + r.text.size();
      r.rest.assign(f->Payload.begin() + std::min(head, f->Payload.size()), f->Payload.end());
      return r;
    }
  }
  // The first received message (kept or arriving) that `want` accepts;
  // the messages before it stay readable in Seen().
  std::optional<Msg> WaitRx(const std::function<bool(const Msg&)>& want) {
    for (size_t i = 0;; ++i) {
      while (i >= rx_.size()) {
        auto f = next(true);
        if (!f) return std::nullopt;
        if (f->Type != rpc::kRxMsgs) ADD_FAILURE() << "a reply nobody asked for: type " << int(f->Type);
      }
      if (want(rx_[i])) return rx_[i];
    }
  }
  const std::vector<Msg>& Seen() const { return rx_; }
  // Whether the bridge ended the connection (rather than the read timing out).
  bool EndsWithoutMore() {
    for (;;) {
      auto f = j2534rpc::ReadFrame(*conn_);
      if (!f) return !base::Is(f.error(), base::ErrTimeout);
    }
  }

  // PassThruOpen, then an ISO 15765 channel at 500 kbit/s with the flow
  // control filter for 7E0/7E8; the device and channel IDs.
  std::pair<std::uint32_t, std::uint32_t> OpenCar() {
    auto open = Call(rpc::kOpen, Enc());
    EXPECT_TRUE(open && open->status == 0) << (open ? open->text : "no reply");
    if (!open) return {};
    std::uint32_t dev = Dec(open->rest).U32();
    auto ch = Call(rpc::kConnect, Enc().U32(dev).U32(j2534::ISO15765).U32(0).U32(500000));
    EXPECT_TRUE(ch && ch->status == 0) << (ch ? ch->text : "no reply");
    if (!ch) return {};
    std::uint32_t channel = Dec(ch->rest).U32();
    auto filter = Call(rpc::kStartMsgFilter, Enc()
                                                 .U32(channel)
                                                 .U32(j2534::FLOW_CONTROL_FILTER)
                                                 .OptMsg(canID(0xFFFFFFFF))
                                                 .OptMsg(canID(0x7E8))
                                                 .OptMsg(canID(0x7E0)));
    EXPECT_TRUE(filter && filter->status == 0) << (filter ? filter->text : "no reply");
    return {dev, channel};
  }
  std::optional<Reply> Write(std::uint32_t channel, const Msg& m) {
    return Call(rpc::kWriteMsgs, Enc().U32(channel).U32(1000).Msgs({m}));
  }

 private:
  // The next frame that is not a received-messages or battery frame (with
  // `rx`, a received-messages frame too, once its messages are kept).
  std::optional<j2534rpc::Frame> next(bool rx = false) {
    for (;;) {
      auto f = j2534rpc::ReadFrame(*conn_);
      if (!f) {
        std::string seen;
        for (const auto& m : rx_) seen += " " + base::HexEncode(m.Data);
        ADD_FAILURE() << "library connection: " << f.error().Text() << "; received:" << seen;
        return std::nullopt;
      }
      if (f->Type == rpc::kBattery) continue;
      if (f->Type != rpc::kRxMsgs) return std::move(*f);
      Dec d(f->Payload);
      auto msgs = d.Msgs(rpc::kMaxMsgs);
      EXPECT_TRUE(d.Ok());
      rx_.insert(rx_.end(), msgs.begin(), msgs.end());
      if (rx) return std::move(*f);
    }
  }

  net::TcpConnPtr conn_;
  std::uint32_t next_ = 0;
  std::vector<Msg> rx_;
};

// The practice car for J2534 use only: the quick scan, which holds the car
// for seconds of bus time before any J2534 call gets it, fails at once.
class J2534OnlyCar final : public devices::Provider {
 public:
  explicit J2534OnlyCar(double volts) : car_(volts) {}
  base::Result<std::vector<LocalDevice>> ListOBD() override { return car_.ListOBD(); }
  base::Result<base::StreamPtr> OpenJ2534(const std::string& local) override { return car_.OpenJ2534(local); }
  base::Result<base::StreamPtr> OpenOBD(const std::string&) override {
    return base::Failf("test: no quick scan");
  }

 private:
  PracticeProvider car_;
};

class BridgeTest : public testing::LinkedEngines {
 protected:
  void SetUp() override {
    LinkedEngines::SetUp();
    portal_->AddUser("ana@taller.mx", "secreta", "Ana Taller");
  }

  Options options(const char* name) {
    Options o;
    o.DataDir = dir_.str(name);
    o.Portal = portal_;
    o.Relay = relay_->TcpAddr();
    o.J2534Addr = "127.0.0.1:0";
    o.Testing.Tech.StatusEvery = 10ms;
    o.Testing.Tech.PingEvery = 50ms;
    o.Testing.Shop.StationInterval = 50ms;
    o.Testing.Tech.Changed = [this] { poke(); };
    o.Logf = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      log_.emplace_back(line);
    };
    return o;
  }
  // A shop computer sharing the practice car, accepting by itself.
  void startShop(double volts = 0) {
    Options o = options("shop");
    o.StationName = "Taller Núñez";
    o.Devices = std::make_shared<J2534OnlyCar>(volts);
    shop_ = start(std::move(o));
    ASSERT_TRUE(shop_);
    ASSERT_TRUE(shop_->setRole("taller"));
    ASSERT_TRUE(shop_->login("ana@taller.mx", "secreta"));
    shop_->setAutoAccept(true);
    ASSERT_TRUE(shop_->setShared(car_, true));
    ASSERT_TRUE(portal_->WaitFor([&] {
      auto it = portal_->stations.find(shop_->PublicKey());
      return it != portal_->stations.end() && !it->second.empty();
    }));
  }
  std::shared_ptr<App> startTech(Options o) {
    auto a = start(std::move(o));
    if (!a) return nullptr;
    EXPECT_TRUE(a->setRole("tecnico"));
    EXPECT_TRUE(a->login("luis@tecnicos.mx", "secreta"));
    return a;
  }
  // Connects to the shop's car and waits until the virtual scanner has an
  // address or an error; the state's "conn".
  Json connectCar(App& a) {
    a.Tech().RefreshRemote(true);
    EXPECT_TRUE(a.connect(shop_->PublicKey(), car_));
    Json c;
    EXPECT_TRUE(waitState(a, [&](Json s) {
      c = s["conn"];
      return c.is_object() && (c.contains("j2534") || c.contains("j2534Err"));
    })) << c.dump();
    return c;
  }
  static std::string keyOf(App& a) {
    auto text = base::ReadTextFile(fs::path(a.Opts().DataDir) / "j2534.key", 4096);
    EXPECT_TRUE(text);
    return text ? std::string(base::TrimSpace(*text)) : "";
  }

  // The shop's state changes without telling anybody; its notice is
  // asked for again at every change of the technician's side and at least
  // every 50 ms of the pings that cause one.
  bool waitShopNotice(const std::string& text) {
    return waitState(
        *shop_, [&](Json s) { return !s["local"].empty() && s["local"][0].value("notice", "") == text; });
  }
  bool logged(const std::string& prefix) {
    std::lock_guard lk(mu_);
    for (const auto& l : log_) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

  std::shared_ptr<App> shop_;
  const std::string car_ = obdID("practice");
  std::vector<std::string> log_;  // under mu_
};

bool isVIN(const Msg& m) {
  auto s = serviceOf(m);
  return s.size() >= 3 + kVIN.size() && s[0] == 0x49 && s[1] == 0x02 &&
         std::string(s.end() - kVIN.size(), s.end()) == kVIN;
}

TEST_F(BridgeTest, BridgesTheLibraryToThePracticeCar) {
  startShop();
  auto a = startTech(options("tech"));
  ASSERT_TRUE(a);
  Json c = connectCar(*a);
  ASSERT_TRUE(c.contains("j2534")) << c.dump();
  const std::string addr = c["j2534"];
  EXPECT_TRUE(addr.starts_with("127.0.0.1:") && addr != "127.0.0.1:0") << addr;

  const std::string key = keyOf(*a);
  ASSERT_EQ(key.size(), 64u);

  // Hellos the bridge refuses.
  struct Case {
    const char* name;
    std::string key;
    std::uint32_t version;
    std::uint32_t code;
    std::string text;
  };
  std::string stale = key;
  stale[63] = stale[63] == '0' ? '1' : '0';
  const Case cases[] = {
      {"a key file of an earlier run", stale, 1, 8, kWrongKey},
      {"no key", "", 1, 8, kWrongKey},
      {"the key and more", key + "00", 1, 8, kWrongKey},
      {"the key cut short", key.substr(0, 63), 1, 8, kWrongKey},
      {"another version", key, 2, 1, "Actualiza Vantrel: el escaner virtual es de otra version."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeLibrary lib(addr);
    auto got = lib.Hello(tc.key, tc.version);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::pair{tc.code, tc.text}));
    EXPECT_TRUE(lib.EndsWithoutMore());
  }
  {
    SCOPED_TRACE("a call instead of the hello: closed without a reply");
    FakeLibrary lib(addr);
    ASSERT_TRUE(lib.Send(rpc::kOpen, 1, {}));
    EXPECT_TRUE(lib.EndsWithoutMore());
  }
  EXPECT_EQ(ToJSON(a->state())["conn"]["drivers"], 0);

  // Bridged: the hello answers with the shop's name folded to ASCII.
  FakeLibrary lib(addr);
  auto hello = lib.Hello(key);
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, (std::pair<std::uint32_t, std::string>{0, "Taller Nunez"}));
  ASSERT_TRUE(waitState(*a, [](Json s) { return s["conn"]["drivers"] == 1; }));

  auto [dev, channel] = lib.OpenCar();
  auto version = lib.Call(rpc::kReadVersion, Enc().U32(dev));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 0u) << version->text;
  Dec vd(version->rest);
  EXPECT_FALSE(vd.Str().empty()) << "firmware version";

  // An ordinary write goes to the car without asking the gate; the car's
  // answer comes back and teaches the traffic facts the VIN.
  auto wrote = lib.Write(channel, toEngine({0x09, 0x02}, 0xDF));
  ASSERT_TRUE(wrote);
  EXPECT_EQ(wrote->status, 0u) << wrote->text;
  EXPECT_EQ(Dec(wrote->rest).U32(), 1u) << "messages sent";
  ASSERT_TRUE(lib.WaitRx(isVIN));
  ASSERT_TRUE(waitState(*a, [](Json s) { return s["conn"]["facts"].value("vin", "") == kVIN; }));
  Json now = ToJSON(a->state())["conn"];
  EXPECT_FALSE(now.contains("gate")) << now.dump();
  ASSERT_TRUE(now.contains("recording")) << now.dump();
  const std::string recording = now["recording"];
  EXPECT_TRUE(fs::exists(recording));
  EXPECT_TRUE(waitState(*a, [](Json s) { return s["conn"].value("volts", 0.0) == 12.4; }))
      << "the car's battery frames reach the gate";

  // A second library connection is bridged beside the first one, on a
  // stream of its own.
  FakeLibrary second(addr);
  ASSERT_TRUE(second.Hello(key));
  ASSERT_TRUE(waitState(*a, [](Json s) { return s["conn"]["drivers"] == 2; }));

  // The technician's engine goes away: the library's calls end at once,
  // since its connections are closed.
  ASSERT_TRUE(lib.Send(rpc::kReadVersion, 99, Enc().U32(dev).Bytes()));
  a->Close();
  EXPECT_TRUE(lib.EndsWithoutMore());
  EXPECT_TRUE(second.EndsWithoutMore());
  EXPECT_TRUE(a->WaitTasks(20s));

  // The recording, closed with the connection, holds both directions.
  auto rec = record::ReadAll(recording);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_FALSE(rec->end) << rec->end->Text();
  int opened = 0, closed = 0, writes = 0, vins = 0;
  for (const auto& l : rec->lines) {
    if (l.what == "el programa de fábrica abrió el escáner virtual") ++opened;
    if (l.what == "el programa de fábrica cerró el escáner virtual") ++closed;
    if (l.from == "tecnico" && l.type == rpc::kWriteMsgs) ++writes;
    if (l.from == "taller" && l.type == rpc::kRxMsgs) {
      if (base::AsString(l.payload).find(kVIN) != std::string::npos) ++vins;
    }
  }
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(writes, 1);
  EXPECT_GE(vins, 1);
}

// The car's answer to the programming session request, or its refusal.
bool answersSession(const Msg& m) {
  auto s = serviceOf(m);
  return s.size() > 1 && (s[0] == 0x50 || s[0] == 0x7F) && s[1] == (s[0] == 0x50 ? 0x02 : 0x10);
}

// With the car's battery at 10.5 V a programming write is refused with
// status 7, never reaches the shop, and the shop is told; the technician's
// note lets the same write through.
TEST_F(BridgeTest, TheGateHoldsProgrammingAtALowBattery) {
  startShop(10.5);
  auto a = startTech(options("tech"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->gateNote("medí 12.6 V con el voltímetro").error().Text(), "No estás conectado a un escáner.");
  Json c = connectCar(*a);
  ASSERT_TRUE(c.contains("j2534")) << c.dump();
  FakeLibrary lib(c["j2534"]);
  ASSERT_TRUE(lib.Hello(keyOf(*a)));
  auto [dev, channel] = lib.OpenCar();
  (void)dev;
  ASSERT_TRUE(waitState(*a, [](Json s) { return s["conn"].value("volts", 0.0) == 10.5; }));

  // The programming session: a step that starts programming, which the
  // car answers.
  const Msg programming = toEngine({0x10, 0x02});
  auto refused = lib.Write(channel, programming);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 7u);
  EXPECT_EQ(refused->text, "Vantrel: bateria 10.5 V (min 10.9). Cargador o nota en Vantrel.");
  EXPECT_EQ(refused->rest, (std::vector<std::uint8_t>{0, 0, 0, 0})) << "no message sent";

  // A write of several messages whose programming step comes after an
  // ordinary request is refused whole: neither reaches the car.
  auto several =
      lib.Call(rpc::kWriteMsgs, Enc().U32(channel).U32(1000).Msgs({toEngine({0x09, 0x02}, 0xDF), programming}));
  ASSERT_TRUE(several);
  EXPECT_EQ(several->status, 7u);
  EXPECT_EQ(several->text, "Vantrel: bateria 10.5 V (min 10.9). Cargador o nota en Vantrel.");

  // The download never reached the car: the next request's answer comes
  // with no answer to a download before it, and the one VIN answer is this
  // request's (the refused write's request never left).
  auto vin = lib.Write(channel, toEngine({0x09, 0x02}, 0xDF));
  ASSERT_TRUE(vin && vin->status == 0);
  ASSERT_TRUE(lib.WaitRx(isVIN));
  int vins = 0;
  for (const auto& m : lib.Seen()) {
    EXPECT_FALSE(answersSession(m)) << base::HexEncode(m.Data);
    if (isVIN(m)) ++vins;
  }
  EXPECT_EQ(vins, 1);
  ASSERT_TRUE(waitShopNotice(
      "El técnico no puede programar: batería 10.5 V (mín. 10.9). Conecta un cargador en el carro."));
  Json g = ToJSON(a->state())["conn"]["gate"];
  EXPECT_EQ(g["allowed"], false) << g.dump();
  EXPECT_EQ(g["canOverride"], true) << g.dump();

  // A write that does not decode is the shop's server's to answer, not
  // the gate's.
  auto damaged = lib.Call(rpc::kWriteMsgs, Enc().U32(channel).U32(1000).U32(1));
  ASSERT_TRUE(damaged);
  EXPECT_NE(damaged->status, 0u);
  EXPECT_FALSE(damaged->text.starts_with("Vantrel: ")) << damaged->text;

  // The note: too short is refused, a real one lets the write through.
  EXPECT_EQ(a->gateNote("  ok  ").error().Text(),
            "Escribe por qué sigues (por ejemplo: «medí 12.6 V con el voltímetro»).");
  ASSERT_TRUE(a->gateNote("medí 12.6 V con el voltímetro"));
  auto passed = lib.Write(channel, programming);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->status, 0u) << passed->text;
  ASSERT_TRUE(lib.WaitRx(answersSession)) << "the car answers the programming session";
  g = ToJSON(a->state())["conn"]["gate"];
  EXPECT_EQ(g["allowed"], true) << g.dump();
  EXPECT_EQ(g["note"], "medí 12.6 V con el voltímetro");
  const std::string recording = ToJSON(a->state())["conn"]["recording"];

  // The shop ends the link: the library's connection ends, and one that
  // dials now is asked to connect to a shop first, although the ended
  // connection stays on the page until dismissed.
  shop_->kick(car_);
  EXPECT_TRUE(lib.EndsWithoutMore());
  ASSERT_TRUE(waitState(*a, [](Json s) { return s["conn"]["status"] == "ended"; }));
  {
    FakeLibrary late(c["j2534"]);
    auto got = late.Hello(keyOf(*a));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::pair<std::uint32_t, std::string>{8, kNoObd}));
  }
  // Disconnected: the note has no gate to go to.
  a->disconnect("obd");
  EXPECT_EQ(a->gateNote("medí 12.6 V con el voltímetro").error().Text(), "No estás conectado a un escáner.");

  // The recording, closed once the connection has stopped (and told the
  // portal, as the shop did): every full decision, the note, and the
  // refusals the bridge made itself.
  ASSERT_TRUE(portal_->WaitFor([&] { return portal_->ends.size() >= 2; }));
  auto rec = record::ReadAll(recording);
  ASSERT_TRUE(rec) << rec.error().Text();
  std::vector<bool> allowed;
  int notes = 0, refusals = 0;
  for (const auto& l : rec->lines) {
    if (l.what == "revisión antes de programar" && l.gate) allowed.push_back((*l.gate)["allowed"]);
    if (l.what == "nota del técnico para seguir con batería baja: medí 12.6 V con el voltímetro") ++notes;
    if (l.from == "vantrel" && l.type == rpc::kWriteMsgs + rpc::kReplyBit) ++refusals;
  }
  EXPECT_EQ(allowed, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(refusals, 2);

  // A connection that waits for the shop's answer has no link yet.
  {
    std::lock_guard lk(portal_->mu);
    portal_->holdConnect = true;
  }
  ASSERT_TRUE(a->connect(shop_->PublicKey(), car_));
  {
    FakeLibrary early(c["j2534"]);
    auto got = early.Hello(keyOf(*a));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::pair<std::uint32_t, std::string>{8, kNotReady}));
  }
  {
    std::lock_guard lk(portal_->mu);
    portal_->holdConnect = false;
    portal_->cv.notify_all();
  }
}

// Another program holds the virtual scanner's port: the link stays up and
// the page says why.
TEST_F(BridgeTest, AnotherProgramHoldsThePort) {
  startShop();
  auto held = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(held);
  Options o = options("tech");
  o.J2534Addr = (*held)->Addr();
  auto a = startTech(o);
  ASSERT_TRUE(a);
  Json c = connectCar(*a);
  EXPECT_EQ(c.value("j2534Err", ""), "Otro programa está usando el puerto del escáner virtual (" +
                                         (*held)->Addr() + "). Ciérralo y vuelve a conectar.")
      << c.dump();
  EXPECT_FALSE(c.contains("j2534"));
  EXPECT_EQ(c["status"], "connected");
}

}  // namespace
}  // namespace vantrel::engine
