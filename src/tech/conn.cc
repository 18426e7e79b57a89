// One technician connection: its life, the quick scan, USB forwarding and
// the screen viewer.
#include "tech/conn.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/strings.h"
#include "devices/devices.h"
#include "link/streams.h"
#include "resilient/relay_redialer.h"
#include "securechan/identity.h"
#include "tech/scanner.h"
#include "tech/side.h"

namespace vantrel::tech {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxScan = 1 << 20;
constexpr size_t kMaxBye = 512;
// A link this long without an answered ping is silent: the page says so and
// the gate counts it as a cut.
constexpr base::Duration kSilence = 5s;
// A bridged library connection waits up to 3 s for its other direction
// after the link ends; the recording waits a little longer for it.
constexpr base::Duration kDriversEndWait = 5s;

const char* const kNotAnswered =
    "El taller no contestó a tiempo. Pídele que acepte y vuelve a tocar Conectar.";
const char* const kLost = "Se perdió la conexión con el taller.";
const char* const kNoTunnel =
    "No se pudo abrir el túnel con el taller. Revisa el internet de las dos computadoras.";

base::Duration orDefault(base::Duration d, base::Duration def) {
  return d > base::Duration::zero() ? d : def;
}

std::int64_t unixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The scan result as the page gets it.
Json scanJSON(const diag::ScanResult& r) {
  Json j = Json::parse(diag::ToJSON(r), nullptr, false);
  return j.is_discarded() ? Json{{"error", r.Error}} : j;
}

diag::ScanResult scanError(std::string text) {
  diag::ScanResult r;
  r.Error = std::move(text);
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// The connection.

techConn::techConn(connDeps deps, const portal::RemoteDevice& d, base::ContextPtr ctx)
    : station(d.station),
      stationName(d.station_name),
      device(d.id),
      deviceName(d.name),
      mode(d.mode),
      gate(std::make_shared<ProgrammingGate>([this] {
        auto s = linkStats();
        return ::vantrel::gate::LinkStats{s.rtt, s.lastOK, s.lastDrop};
      })),
      deps_(deps),
      ctx_(std::move(ctx)) {}

techConn::~techConn() {
  tasks_.StopAll();
  ctx_->Cancel();
  std::shared_ptr<link::Link> l;
  {
    base::MutexLock lk(mu);
    l = ms;
  }
  if (l) l->Close();
}

void techConn::set(const std::function<void(techConn&)>& change) {
  {
    base::MutexLock lk(mu);
    change(*this);
  }
  changed();
}

void techConn::changed() {
  if (deps_.testing.Changed) deps_.testing.Changed();
}

std::string techConn::statusNow() {
  base::MutexLock lk(mu);
  return status;
}

std::shared_ptr<ScreenViewer> techConn::viewer() {
  base::MutexLock lk(mu);
  return screen;
}

std::shared_ptr<record::Recorder> techConn::recorder() {
  base::MutexLock lk(mu);
  return rec;
}

std::shared_ptr<link::Link> techConn::linkNow() {
  base::MutexLock lk(mu);
  return ms;
}

connView techConn::view() {
  connView v;
  std::shared_ptr<ScreenViewer> scr;
  {
    base::MutexLock lk(mu);
    v.status = status;
    v.error = errText;
    v.station = station;
    v.stationName = stationName;
    v.device = device;
    v.deviceName = deviceName;
    v.mode = mode;
    v.since = sinceMs;
    v.rttMs = host::RoundUpMs(std::chrono::duration<double, std::milli>(rtt).count());
    if (status == "connected" && lastPing != base::TimePoint{}) {
      v.pingAgeMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - lastPing).count();
    }
    if (scan) v.scan = scanJSON(*scan);
    v.scanning = scanning;
    v.j2534 = j2534;
    v.j2534Err = j2534Err;
    v.usbOn = usbOn;
    v.usbErr = usbErr;
    v.drivers = drivers;
    v.screenErr = screenErr;
    scr = screen;
    if (rec) v.recording = rec->Path();
  }
  // The gate has its own lock, taken after the connection's is released.
  v.volts = gate->Volts();
  auto g = gate->GetView();
  if (g.last) v.gate = ::vantrel::gate::ToJSON(*g.last);
  v.alert = std::move(g.alert);
  v.facts = facts_.View();
  v.screenOn = scr && scr->Width() > 0;
  return v;
}

void techConn::notePing(base::Duration d) {
  std::optional<base::Duration> silence;
  std::shared_ptr<record::Recorder> r;
  {
    base::MutexLock lk(mu);
    const auto now = base::Clock::now();
    if (lastPing != base::TimePoint{} && now - lastPing >= kSilence) {
      silenceEnded = now;
      silence = now - lastPing;
      r = rec;
    }
    rtt = d;
    lastPing = now;
    rtts.push_back(d);
    while (rtts.size() > 5) rtts.pop_front();
  }
  // The recording tells of the cut and how long it lasted (from the last
  // answered ping to this one).
  if (silence) {
    record::Note(r, "vantrel",
                 fmt::format("el enlace con el taller no respondió durante {:.1f} s",
                             std::chrono::duration<double>(*silence).count()));
  }
  changed();
}

linkStatsView techConn::linkStats() {
  linkStatsView s;
  std::shared_ptr<link::Link> l;
  {
    base::MutexLock lk(mu);
    if (!rtts.empty()) {
      base::Duration sum{};
      for (auto d : rtts) sum += d;
      s.rtt = sum / static_cast<long>(rtts.size());
    }
    s.lastOK = lastPing;
    // A silence counts as a cut: one going on now, or the last one's end.
    const auto now = base::Clock::now();
    s.lastDrop = lastPing != base::TimePoint{} && now - lastPing >= kSilence ? now : silenceEnded;
    l = ms;
  }
  if (l) s.lastDrop = std::max(s.lastDrop, l->Drops().second);
  return s;
}

std::optional<std::shared_ptr<record::Recorder>> techConn::beginDriver() {
  std::shared_ptr<record::Recorder> r;
  bool made = false;
  {
    base::MutexLock lk(mu);
    if (stopped) return std::nullopt;
    ++drivers;
    if (!rec) {
      // The first bridged library connection makes the recording that
      // every later one of this connection shares.
      auto got = record::Recorder::Make(deps_.engine.DataDir(), deviceName);
      if (got) {
        rec = *got;
        made = true;
      } else {
        deps_.engine.Logf("vantrel: recording: {}", got.error());
      }
    }
    r = rec;
  }
  changed();
  if (made) {
    gate->SetOnRecord([r](const ::vantrel::gate::Decision& d) {
      record::Note(r, "vantrel", "revisión antes de programar", ::vantrel::gate::ToJSON(d));
    });
  }
  return r;
}

void techConn::endDriver() {
  {
    base::MutexLock lk(mu);
    --drivers;
  }
  changed();
  driversGone.NotifyAll();
}

void techConn::fail(const std::string& message) {
  {
    base::MutexLock lk(mu);
    if (status != "ended") {
      status = "error";
      errText = message;
    }
  }
  stop(message);
}

void techConn::stop(const std::string& reason) {
  std::shared_ptr<link::Link> l;
  std::vector<std::shared_ptr<net::TcpListener>> lns;
  std::string req, vin;
  bool usb;
  std::shared_ptr<record::Recorder> r;
  {
    base::MutexLock lk(mu);
    if (stopped) return;
    stopped = true;
    if (status != "error" && status != "ended") status = "ended";
    l = ms;
    lns.swap(listeners);
    req = reqID;
    usb = usbOn;
    // The recorder stays in its field (the page keeps showing its file);
    // closed below, it takes no more records.
    r = rec;
    if (scan && !scan->VIN.empty()) vin = scan->VIN;
  }
  changed();
  if (vin.empty()) vin = facts_.VIN();
  for (auto& ln : lns) ln->Close();
  if (usb && deps_.opt.USB) {
    if (auto st = deps_.opt.USB->Detach(devices::busidFromID(device)); !st) {
      deps_.engine.Logf("vantrel: usb detach: {}", st.error());
    }
  }
  if (l) {
    link::sendBye([&](std::string_view service) -> base::Result<base::StreamPtr> { return l->Open(service); },
                  reason);
    l->Close();
  }
  ctx_->Cancel();
  {
    // The library connections bridged over the link end with it; each notes
    // its end in the recording before it lets go.
    base::UniqueLock lk(mu);
    driversGone.WaitFor(lk, kDriversEndWait, [&]() VANTREL_REQUIRES(mu) { return drivers == 0; });
  }
  record::Close(r);
  const std::string s = deps_.engine.Session();
  if (!req.empty() && !s.empty()) (void)deps_.engine.Portal().LinkEnd(s, req, vin);
  changed();
}

void techConn::run() {
  life();
  // Every way out ends the link, so the connection's tasks see it end.
  if (auto l = linkNow()) l->Close();
  tasks_.StopAll();
}

void techConn::life() {
  host::Engine& e = deps_.engine;
  const TestOptions& t = deps_.testing;
  const base::Duration answerWait = orDefault(t.AnswerWait, 95s);
  const base::Duration statusEvery = orDefault(t.StatusEvery, 1500ms);
  const base::Duration firstContact = orDefault(t.FirstContact, 60s);
  const std::string s = e.Session();

  auto got = e.Portal().LinkConnect(s, station, device, e.PublicKey());
  if (!got) {
    if (base::Is(got.error(), portal::ErrSessionExpired)) e.SessionExpired();
    fail(got.error().Text());
    return;
  }
  bool stoppedFirst = false;
  set([&](techConn& c) VANTREL_REQUIRES(c.mu) {
    c.reqID = got->id;
    stoppedFirst = c.stopped;
  });
  if (stoppedFirst) {
    // Stopped before the request id arrived: stop could not end the
    // request, so it is ended here.
    (void)e.Portal().LinkEnd(s, got->id, "");
    return;
  }

  // The shop's answer, by the portal's word.
  auto deadline = base::Clock::now() + answerWait;
  for (;;) {
    if (!base::Sleep(ctx_, statusEvery)) return;
    auto st = e.Portal().LinkRequestStatus(s, got->id);
    if (ctx_->IsDone()) return;
    // A failed call (the network is down for a moment) does not end the
    // wait: only the deadline does.
    if (st) {
      if (*st == "accepted") break;
      if (*st == "rejected") return fail("El taller no aceptó la conexión.");
      if (*st == "ended" || *st == "expired" || *st == "cancelled") return fail(kNotAnswered);
    }
    if (base::Clock::now() >= deadline) return fail(kNotAnswered);
  }

  set([](techConn& c) VANTREL_REQUIRES(c.mu) {
    if (!c.stopped) c.status = "connecting";
  });
  auto peer = securechan::DecodePublicKey(got->peer);
  if (!peer) return fail("La llave del taller no es válida.");

  const auto& key = e.PrivateKey();
  link::Config cfg;
  cfg.Role = 'I';
  cfg.RelayAddr = e.RelayAddr(got->relay_host);
  cfg.Room = got->room;
  cfg.PrivateKey.assign(key.begin(), key.end());
  cfg.PeerKey.assign(peer->begin(), peer->end());
  cfg.OnPing = [this](base::Duration d) { notePing(d); };
  cfg.PingInterval = t.PingEvery;
  cfg.GiveUpAfter = deps_.opt.LinkGiveUp;
  if (t.Redial) {
    cfg.Redial =
        t.Redial(resilient::RelayRedialer(cfg.RelayAddr, cfg.Room, 'I', {cfg.PrivateKey, cfg.PeerKey}));
  }
  auto made = link::Link::New(ctx_, std::move(cfg));
  if (!made) return fail(made.error().Text());
  std::shared_ptr<link::Link> l = std::move(*made);
  bool late;
  {
    base::MutexLock lk(mu);
    late = stopped;
    if (!late) ms = l;
  }
  if (late) {
    l->Close();
    return;
  }

  // First contact: the first answered ping.
  int first = base::WaitAny({&l->Linked(), &l->Done(), &ctx_->Done()}, firstContact);
  if (ctx_->IsDone()) return;
  if (first != 0 && !l->Linked().Fired()) return fail(kNoTunnel);

  set([](techConn& c) VANTREL_REQUIRES(c.mu) {
    if (c.stopped) return;
    c.status = "connected";
    c.since = base::Clock::now();
    c.sinceMs = unixMs();
  });
  if (auto st = tasks_.Start([this] { goodbyeListener(); }, [l] { l->Close(); }); !st) {
    return fail(st.error().Text());
  }
  if (mode == "obd") {
    if (auto st = tasks_.Start([this] { readScan(); }, [] {}); !st) return fail(st.error().Text());
    // The factory software's library dials the virtual scanner; a failure
    // to open it leaves the link up and is shown beside it.
    auto addr = deps_.scanner.Ensure();
    set([&](techConn& c) VANTREL_REQUIRES(c.mu) {
      if (addr) {
        c.j2534 = *addr;
      } else {
        c.j2534Err = addr.error().Text();
      }
    });
  } else if (mode == "usb") {
    startUSB();
  } else if (mode == "screen") {
    startScreen();
  }

  // Keep-alive: the link pings every 2 s and gives up after 60 s without an
  // answer; a relay that comes back within that time is redialled without
  // the connection noticing.
  base::WaitAny({&l->Done(), &ctx_->Done()});
  if (ctx_->IsDone()) return;
  bool wasStopped;
  {
    base::MutexLock lk(mu);
    wasStopped = stopped;
  }
  if (!wasStopped) {
    record::Note(recorder(), "vantrel", "se perdió el enlace con el taller");
    fail(kLost);
  }
}

void techConn::goodbyeListener() {
  auto l = linkNow();
  if (!l) return;
  for (;;) {
    auto s = l->Accept();
    if (!s) return;
    if ((*s)->Service() != "bye") {
      (void)(*s)->Close();
      continue;
    }
    std::string text = link::readBye(**s, kMaxBye);
    (void)(*s)->Close();
    std::string why(base::TrimSpace(text));
    set([&](techConn& c) VANTREL_REQUIRES(c.mu) {
      if (c.stopped) return;
      c.status = "ended";
      c.errText = why.empty() ? "El taller terminó la conexión." : why;
    });
    // stop waits for a goodbye exchange on this same link, so it runs on
    // a task of its own.
    (void)tasks_.Start([this] { stop(""); }, [] {});
    return;
  }
}

void techConn::readScan() {
  set([](techConn& c) VANTREL_REQUIRES(c.mu) { c.scanning = true; });
  auto l = linkNow();
  auto s = l ? l->Open("scan") : base::Result<mux::StreamPtr>(base::Fail(mux::ErrClosed));
  if (!s) {
    set([](techConn& c) VANTREL_REQUIRES(c.mu) { c.scanning = false; });
    return;
  }
  auto stream = *s;
  // The stream is closed at the deadline, which ends the read.
  base::Timer limit(orDefault(deps_.testing.ScanWait, 90s), [stream] { (void)stream->Close(); });
  std::string body;
  std::uint8_t buf[16384];
  while (body.size() < kMaxScan && body.find('\n') == std::string::npos) {
    auto n = stream->Read(std::span(buf, std::min(sizeof buf, kMaxScan - body.size())));
    if (!n) break;
    body.append(reinterpret_cast<const char*>(buf), *n);
  }
  bool timedOut = !limit.Stop();
  diag::ScanResult result;
  if (timedOut) {
    result = scanError("La lectura del carro tardó demasiado.");
  } else if (auto r = diag::ParseScanResult(body.substr(0, body.find('\n'))); r) {
    result = std::move(*r);
  } else {
    result = scanError("No llegó la lectura del carro.");
  }
  (void)stream->Close();
  set([&](techConn& c) VANTREL_REQUIRES(c.mu) {
    c.scan = std::move(result);
    c.scanning = false;
  });
}

void techConn::startUSB() {
  std::string busid = devices::busidFromID(device);
  if (busid.empty()) {
    set([](techConn& c)
            VANTREL_REQUIRES(c.mu) { c.usbErr = "El aparato USB del taller tiene un nombre no válido."; });
    return;
  }
  int port = deps_.opt.USBPort;
  std::string addr = fmt::format("127.0.0.1:{}", port);
  auto made = net::Listen(addr);
  if (!made) {
    set([&](techConn& c)
            VANTREL_REQUIRES(c.mu) { c.usbErr = "Otro programa está usando el puerto USB (" + addr + ")."; });
    return;
  }
  std::shared_ptr<net::TcpListener> ln = std::move(*made);
  {
    base::MutexLock lk(mu);
    if (stopped) {
      ln->Close();
      return;
    }
    listeners.push_back(ln);
  }
  if (auto st = tasks_.Start([this, ln] { acceptInto(ln, "usbip"); },
                             [w = std::weak_ptr(ln)] {
                               // Only a closed listener that is gone frees the port on Windows,
                               // so the stop does not keep it.
                               if (auto l = w.lock()) l->Close();
                             });
      !st) {
    ln->Close();
    set([&](techConn& c) VANTREL_REQUIRES(c.mu) {
      c.usbErr = "No se pudo conectar el aparato USB: " + st.error().Text();
    });
    return;
  }
  if (!deps_.opt.USB) return;
  auto st = deps_.opt.USB->Attach(port, busid);
  set([&](techConn& c) VANTREL_REQUIRES(c.mu) {
    if (st) {
      c.usbOn = true;
    } else {
      c.usbErr = "No se pudo conectar el aparato USB: " + st.error().Text();
    }
  });
}

void techConn::acceptInto(std::shared_ptr<net::TcpListener> ln, std::string service) {
  auto l = linkNow();
  for (;;) {
    auto got = ln->Accept();
    if (!got) return;
    net::TcpConnPtr c = *got;
    (void)c->SetNoDelay(true);
    auto started = tasks_.Start(
        [l, c, service] {
          auto s = l ? l->Open(service) : base::Result<mux::StreamPtr>(base::Fail(mux::ErrClosed));
          if (!s) {
            (void)c->Close();
            return;
          }
          link::pipe(c, *s);
        },
        [c] { (void)c->Close(); });
    if (!started) (void)c->Close();
  }
}

void techConn::startScreen() {
  auto l = linkNow();
  auto s = l ? l->Open("screen") : base::Result<mux::StreamPtr>(base::Fail(mux::ErrClosed));
  const auto& make = deps_.opt.NewScreenViewer;
  std::shared_ptr<ScreenViewer> v;
  if (s && make) {
    auto made = make(*s);
    if (made) v = *made;
  }
  if (!v) {
    // Without a viewer nobody would read the stream: it is closed, and the
    // page says the screen could not be opened.
    if (s) (void)(*s)->Close();
    set([](techConn& c) VANTREL_REQUIRES(c.mu) { c.screenErr = "No se pudo abrir la pantalla del taller."; });
    return;
  }
  set([&](techConn& c) VANTREL_REQUIRES(c.mu) { c.screen = v; });
}

}  // namespace vantrel::tech
