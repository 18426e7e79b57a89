// The technician side of the engine: the shops' device list, connecting to
// one device and the connection's life, the quick scan, USB forwarding,
// the screen viewer's picture stream and input.
#include "app/tech_conn.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/app.h"
#include "app/streams.h"
#include "base/strings.h"
#include "resilient/relay_redialer.h"
#include "securechan/identity.h"

namespace vantrel::app {

namespace {

using namespace std::chrono_literals;

// 1,048,576 bytes: the most that readScan collects while it looks for the end of the line.
constexpr size_t kMaxScan = 1 << 20;
constexpr size_t kMaxBye = 512;
// A bridged library connection waits up to 3 s for its other direction
// after the link ends; the recording waits a little longer for it.
constexpr base::Duration kDriversEndWait = 5s;
constexpr int kJPEGQuality = 70;
// 1000 / 66 gives about 15 pictures a second at most.
constexpr base::Duration kPictureEvery = 66ms;
constexpr std::string_view kBoundary = "vantrelframe";

const char* const kNotAnswered =
    "El taller no contestó a tiempo. Pídele que acepte y vuelve a tocar Conectar.";
const char* const kLost = "Se perdió la conexión con el taller.";
const char* const kNoTunnel =
    "No se pudo abrir el túnel con el taller. Revisa el internet de las dos computadoras.";

// Zero and negative durations count as "not set", so options left at zero get the engine's own
// times.
base::Duration orDefault(base::Duration d, base::Duration def) {
  return d > base::Duration::zero() ? d : def;
}

// A connection in another status, such as "error" or "ended", is over: its slot may be taken by a
// new one although the object is still there for the page to show.
bool live(const std::string& status) {
  return status == "waiting" || status == "connecting" || status == "connected";
}

// Wall-clock time for the page. Waits and ages are measured with base::Clock instead, which is why
// life() stores both when the connection comes up.
std::int64_t unixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The scan result as the page gets it.
Json scanJSON(const diag::ScanResult& r) {
  // The false turns off exceptions: text that doesn't parse comes back as a discarded value, and
  // the page then gets just the scan's error text.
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
// The engine's part.

void App::refreshRemote(bool force) {
  // The portal is asked without holding mu, so a slow network doesn't block the engine. The
  // session id is copied first for that reason.
  std::string s;
  {
    std::lock_guard lk(mu);
    s = sid;
    if (s.empty()) return;
    if (!force && remoteAt && base::Clock::now() - *remoteAt < 2s) return;
  }
  auto got = opt.Portal->LinkDevices(s);
  if (!got && base::Is(got.error(), portal::ErrSessionExpired)) {
    signedOut();
    return;
  }
  std::lock_guard lk(mu);
  // Set after a failed call too, so an unforced refresh waits out the 2 s even when the portal is
  // down. The old device list stays in place beside the error.
  remoteAt = base::Clock::now();
  if (!got) {
    remoteErr = "No hay conexión con el portal: " + got.error().Text();
    return;
  }
  remote.clear();
  for (auto& d : *got) {
    // Devices announced under this engine's own public key are left out, so users aren't offered
    // their own station.
    if (d.station != pub) remote.push_back(std::move(d));
  }
  remoteErr.clear();
}

// Checks and claims the slot under one hold of mu, so two calls at once can't both find it free.
// mu is held while statusNow takes the connection's own lock; code that holds the connection's
// lock must therefore not take App::mu, or the two could deadlock.
base::Status App::connect(const std::string& station, const std::string& id) {
  std::shared_ptr<techConn> c, old;
  {
    std::lock_guard lk(mu);
    if (sid.empty()) return base::Failf("Entra primero con tu correo y contraseña.");
    // Points into `remote`, so it is good only while mu is held; techConn copies the fields it
    // needs.
    const portal::RemoteDevice* found = nullptr;
    for (const auto& d : remote) {
      if (d.station == station && d.id == id) found = &d;
    }
    if (!found) return base::Failf("Ese aparato ya no está compartido.");
    bool screen = found->mode == "screen";
    // The screen has a slot of its own, so one screen can be viewed beside one "obd" or "usb"
    // connection.
    std::shared_ptr<techConn>& slot = screen ? screenConn : conn;
    if (slot && live(slot->statusNow())) {
      return base::Fail(base::Error(screen ? "Ya estás viendo una pantalla. Desconéctala primero."
                                           : "Ya estás conectado a un aparato. Desconéctate primero."));
    }
    if (found->mode == "usb" && (!opt.USB || !opt.USB->Status().ConnectReady)) {
      return base::Failf("Primero instala el componente USB en esta computadora.");
    }
    // The context is a child of the engine's: when the engine ends, the connection ends with it,
    // while cancelling the connection leaves the engine running.
    c = std::make_shared<techConn>(this, *found, base::Context::WithCancel(ctx));
    // A replaced connection ended already; it is released outside the lock.
    old = std::move(slot);
    slot = c;
    prefs_.LastMode = found->mode;
    savePrefsLocked();
  }
  old.reset();
  // The task owns a reference while run works, and drops it as soon as run returns instead of when
  // the task object is destroyed.
  if (auto st = spawn([c]() mutable {
        c->run();
        c.reset();
      });
      !st) {
    // The connection already sits in its slot as a live one. Without this it would block later
    // attempts, though nothing is running it.
    c->fail(st.error().Text());
    return base::Fail(st.error());
  }
  return {};
}

void App::disconnect(const std::string& mode) {
  std::shared_ptr<techConn> c;
  {
    std::lock_guard lk(mu);
    c = mode == "screen" ? screenConn : conn;
  }
  if (!c) return;
  // Called without mu because stop takes App::mu itself and may wait several seconds for the
  // goodbye and the library connections.
  c->stop("");
  std::lock_guard lk(mu);
  std::shared_ptr<techConn>& slot = mode == "screen" ? screenConn : conn;
  // While stop was waiting, the connection already counted as ended, so connect may have put a new
  // one in the slot; that one must stay.
  if (slot == c) slot.reset();
}

// Null without a screen connection, and also while there is one whose viewer hasn't been made.
std::shared_ptr<ScreenViewer> App::screenClient() {
  std::shared_ptr<techConn> c;
  {
    std::lock_guard lk(mu);
    c = screenConn;
  }
  return c ? c->viewer() : nullptr;
}

// The caller holds mu. The ended connections are moved out, not destroyed here, because the last
// reference runs ~techConn, which stops tasks; the caller can let them go after unlocking.
std::vector<std::shared_ptr<techConn>> App::takeEndedConnsLocked() {
  std::vector<std::shared_ptr<techConn>> out;
  for (auto* slot : {&conn, &screenConn}) {
    if (*slot && !live((*slot)->statusNow())) out.push_back(std::move(*slot));
  }
  return out;
}

void App::stopTechConns() {
  std::shared_ptr<techConn> c, s;
  {
    std::lock_guard lk(mu);
    c = conn;
    s = screenConn;
  }
  // The two are stopped one after the other, so their waits can add up.
  if (c) c->stop("");
  if (s) s->stop("");
  std::lock_guard lk(mu);
  if (conn == c) conn.reset();
  if (screenConn == s) screenConn.reset();
}

linkStatsView App::techLinkStatsForTest() {
  std::shared_ptr<techConn> c;
  {
    std::lock_guard lk(mu);
    c = conn;
  }
  return c ? c->linkStats() : linkStatsView{};
}

bool App::techBusyLocked() const {
  for (auto* slot : {&conn, &screenConn}) {
    if (*slot && live((*slot)->statusNow())) return true;
  }
  return false;
}

void App::techViewsLocked(stateView& v) {
  for (auto& r : v.remote) {
    for (auto* slot : {&conn, &screenConn}) {
      // Ended connections count as well: the device stays marked until its slot is cleared or
      // taken by another.
      if (*slot && (*slot)->station == r.station && (*slot)->device == r.id) r.mine = true;
    }
  }
  if (conn) v.conn = conn->view();
  if (screenConn) v.screenConn = screenConn->view();
}

// Serves the screen as one long multipart response, in which each new picture replaces the one
// before. It ends when the client goes, the engine stops, the viewer is no longer the current one,
// or a write fails.
void App::screenStream(net::HttpRequest& r, net::HttpResponseWriter& w) {
  auto v = screenClient();
  if (!v) {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    (void)w.Write("sin pantalla\n");
    return;
  }
  w.Headers().Set("Content-Type", fmt::format("multipart/x-mixed-replace; boundary={}", kBoundary));
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (!w.Flush()) return;
  std::optional<std::uint64_t> sent;
  // Waited on when the request carries no context; nothing fires it, so then the engine's own end
  // or a failed write is what stops the loop.
  base::Signal never;
  base::Waitable* gone = r.ctx ? static_cast<base::Waitable*>(&r.ctx->Done()) : &never;
  for (;;) {
    // The pace of the picture stream, not a wait for an event: a picture
    // is asked for every 66 ms.
    if (base::WaitAny({gone, &ctx->Done()}, kPictureEvery) >= 0) return;
    // A disconnect or a new screen connection changes the current viewer. The old response ends
    // here instead of going on with pictures from a finished connection.
    if (screenClient() != v) return;
    auto pic = v->CurrentJPEG(kJPEGQuality);
    if (!pic) return;
    // An empty result means there is no picture yet. An unchanged version is skipped, so versions
    // 4, 4 and 5 in three rounds send two pictures.
    if (!*pic || (sent && *sent == (*pic)->Version)) continue;
    const auto& p = **pic;
    if (!w.Write(fmt::format("--{}\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", kBoundary,
                             p.JPEG.size())) ||
        !w.Write(p.JPEG) || !w.Write("\r\n") || !w.Flush()) {
      return;
    }
    sent = p.Version;
  }
}

// Takes input from the page leniently: a missing field or one of the wrong type becomes 0 or an
// empty text, and an event without a viewer or of an unknown kind is dropped and still reported as
// success.
base::Status App::screenInput(const Json& body) {
  auto v = screenClient();
  if (!v) return {};
  auto num = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  auto text = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  static const std::pair<const char*, std::uint8_t> kinds[] = {
      {"move", 1}, {"down", 2}, {"up", 3}, {"scroll", 4}, {"keydown", 5}, {"keyup", 6}, {"text", 7}};
  std::string kind = text("kind");
  ScreenEvent e;
  for (auto [name, code] : kinds) {
    if (kind == name) e.Kind = code;
  }
  // The codes in the table start at 1, so 0 means that no name matched.
  if (e.Kind == 0) return {};
  // Converting a negative double straight to an unsigned type is undefined in C++. Going through
  // int64 makes it well defined: -1 becomes 255 here.
  e.Button = static_cast<std::uint8_t>(static_cast<std::int64_t>(num("button")));
  e.Scroll = static_cast<std::int32_t>(num("scroll"));
  e.Key = static_cast<std::uint32_t>(static_cast<std::int64_t>(num("key")));
  e.Text = text("text");
  e.X = num("x");
  e.Y = num("y");
  return v->Send(e);
}

// ---------------------------------------------------------------------------
// The connection.

techConn::techConn(App* a, const portal::RemoteDevice& d, base::ContextPtr ctx)
    : app(a),
      station(d.station),
      stationName(d.station_name),
      device(d.id),
      deviceName(d.name),
      mode(d.mode),
      gate(std::make_shared<ProgrammingGate>([this] {
        // linkStats takes mu, so code that already holds mu must not call the gate where it may
        // ask for these figures.
        auto s = linkStats();
        return ::vantrel::gate::LinkStats{s.rtt, s.lastOK, s.lastDrop};
      })),
      ctx_(std::move(ctx)) {}

techConn::~techConn() {
  // The tasks use this object's fields, so they are stopped before the context and the link go.
  tasks.StopAll();
  ctx_->Cancel();
  if (ms) ms->Close();
}

// `change` runs with mu held and must not call a method that locks it again. The notice goes out
// after unlocking, so a listener may call view() straight away.
void techConn::set(const std::function<void(techConn&)>& change) {
  {
    std::lock_guard lk(mu);
    change(*this);
  }
  changed();
}

void techConn::changed() {
  if (app->opt.TechChanged) app->opt.TechChanged();
}

std::string techConn::statusNow() {
  std::lock_guard lk(mu);
  return status;
}

std::shared_ptr<ScreenViewer> techConn::viewer() {
  std::lock_guard lk(mu);
  return screen;
}

std::shared_ptr<record::Recorder> techConn::recorder() {
  std::lock_guard lk(mu);
  return rec;
}

std::shared_ptr<link::Link> techConn::linkNow() {
  std::lock_guard lk(mu);
  return ms;
}

connView techConn::view() {
  connView v;
  std::shared_ptr<ScreenViewer> scr;
  {
    std::lock_guard lk(mu);
    v.status = status;
    v.error = errText;
    v.station = station;
    v.stationName = stationName;
    v.device = device;
    v.deviceName = deviceName;
    v.mode = mode;
    v.since = sinceMs;
    v.rttMs = RoundUpMs(std::chrono::duration<double, std::milli>(rtt).count());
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
  v.facts = facts.View();
  // Having a viewer is not enough: until it reports a width, the page is told that the screen is
  // off.
  v.screenOn = scr && scr->Width() > 0;
  return v;
}

void techConn::notePing(base::Duration d) {
  // A unique_lock, so it can be released before changed() calls out.
  std::unique_lock lk(mu);
  rtt = d;
  lastPing = base::Clock::now();
  rtts.push_back(d);
  while (rtts.size() > 5) rtts.pop_front();
  lk.unlock();
  changed();
}

// Gives the mean of the last five round trips at most: 40, 50 and 60 ms give 50 ms. Before the
// first ping there is nothing to average and rtt keeps its default. The link is asked for its
// drops after mu is released.
linkStatsView techConn::linkStats() {
  linkStatsView s;
  std::shared_ptr<link::Link> l;
  {
    std::lock_guard lk(mu);
    if (!rtts.empty()) {
      base::Duration sum{};
      for (auto d : rtts) sum += d;
      s.rtt = sum / static_cast<long>(rtts.size());
    }
    s.lastOK = lastPing;
    l = ms;
  }
  if (l) s.lastDrop = l->Drops().second;
  return s;
}

// Marks the failure before stopping, since stop leaves an "error" status alone. A connection that
// has already ended keeps its status and text. The message also goes to the shop as the goodbye
// text.
void techConn::fail(const std::string& message) {
  {
    std::lock_guard lk(mu);
    if (status != "ended") {
      status = "error";
      errText = message;
    }
  }
  stop(message);
}

// Runs once: a second caller returns at once, without waiting for the first to finish. The order
// matters: the USB device is detached and the goodbye sent while the link is open, and the
// recording is closed after the library connections have had their time to end.
void techConn::stop(const std::string& reason) {
  std::shared_ptr<link::Link> l;
  std::vector<std::shared_ptr<net::TcpListener>> lns;
  std::string req, vin;
  bool usb;
  std::shared_ptr<record::Recorder> r;
  {
    std::lock_guard lk(mu);
    if (stopped) return;
    // Set in the same locked step that collects the link and the listeners. A link or listener
    // made later finds the flag and is closed by the code that made it.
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
  // The VIN from the scan comes first; the one gathered in `facts` is used when the scan gave
  // none.
  if (vin.empty()) vin = facts.VIN();
  for (auto& ln : lns) ln->Close();
  if (usb && app->opt.USB) {
    if (auto st = app->opt.USB->Detach(busidFromID(device)); !st) {
      app->logf("vantrel: usb detach: {}", st.error());
    }
  }
  if (l) {
    sendBye([&](std::string_view service) -> base::Result<base::StreamPtr> { return l->Open(service); },
            reason);
    l->Close();
  }
  // Wakes life() from its sleeps and waits, where a finished context means that stop is already
  // doing the work.
  ctx_->Cancel();
  {
    // The library connections bridged over the link end with it; each notes
    // its end in the recording before it lets go.
    std::unique_lock lk(mu);
    // Waiting releases mu, so the library connections can lower `drivers`. If some are still there
    // after 5 s, the stop goes on without them.
    driversGone.wait_for(lk, kDriversEndWait, [&] { return drivers == 0; });
  }
  record::Close(r);
  std::string s;
  {
    std::lock_guard lk(app->mu);
    s = app->sid;
  }
  // Without a request id there is nothing to end yet; when the id arrives later, life() sees the
  // stop and ends the request itself.
  if (!req.empty() && !s.empty()) (void)app->opt.Portal->LinkEnd(s, req, vin);
  changed();
}

void techConn::run() {
  life();
  // Every way out ends the link, so the connection's tasks see it end.
  if (auto l = linkNow()) l->Close();
  tasks.StopAll();
}

// Takes the connection from the request to its end: ask the portal, poll for the shop's answer,
// build the link, wait for the first ping, start what the mode needs, then wait until the link or
// the context ends. Failures go through fail(); a return after a finished context needs none,
// because the stop has already begun.
void techConn::life() {
  const Options& o = app->opt;
  const base::Duration answerWait = orDefault(o.TechTimes.AnswerWait, 95s);
  const base::Duration statusEvery = orDefault(o.TechTimes.StatusEvery, 1500ms);
  const base::Duration firstContact = orDefault(o.TechTimes.FirstContact, 60s);
  std::string s;
  {
    std::lock_guard lk(app->mu);
    s = app->sid;
  }

  auto got = o.Portal->LinkConnect(s, station, device, app->pub);
  if (!got) {
    if (base::Is(got.error(), portal::ErrSessionExpired)) app->signedOut();
    fail(got.error().Text());
    return;
  }
  bool stoppedFirst = false;
  set([&](techConn& c) {
    // The id is stored and the flag read under one lock. Either stop comes later and finds the id,
    // or it came first and is seen here, so the request isn't left open.
    c.reqID = got->id;
    stoppedFirst = c.stopped;
  });
  if (stoppedFirst) {
    // Stopped before the request id arrived: stop could not end the
    // request, so it is ended here.
    (void)o.Portal->LinkEnd(s, got->id, "");
    return;
  }

  // The shop's answer, by the portal's word.
  auto deadline = base::Clock::now() + answerWait;
  // With the default times the polls come at 1.5 s, 3 s and so on. The deadline is checked after
  // the poll, so the last is the 64th, at about 96 s and not 95 s. A status not named here just
  // means waiting on.
  for (;;) {
    if (!base::Sleep(ctx_, statusEvery)) return;
    auto st = o.Portal->LinkRequestStatus(s, got->id);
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

  set([](techConn& c) {
    // Without the check a stopped connection would count as live again and block its slot.
    if (!c.stopped) c.status = "connecting";
  });
  auto peer = securechan::DecodePublicKey(got->peer);
  if (!peer) return fail("La llave del taller no es válida.");

  link::Config cfg;
  cfg.Role = 'I';
  cfg.RelayAddr = app->relayAddr(got->relay_host);
  cfg.Room = got->room;
  cfg.PrivateKey.assign(app->priv.begin(), app->priv.end());
  cfg.PeerKey.assign(peer->begin(), peer->end());
  // The link calls back into this object, so it must be closed before the object goes; run and the
  // destructor both see to that.
  cfg.OnPing = [this](base::Duration d) { notePing(d); };
  cfg.PingInterval = o.TechTimes.PingEvery;
  cfg.GiveUpAfter = o.TechTimes.GiveUpAfter;
  // Built after the address, room and keys are in cfg, because the redialer is made from them.
  if (o.TechRedial) {
    cfg.Redial =
        o.TechRedial(resilient::RelayRedialer(cfg.RelayAddr, cfg.Room, 'I', {cfg.PrivateKey, cfg.PeerKey}));
  }
  auto made = link::Link::New(ctx_, std::move(cfg));
  if (!made) return fail(made.error().Text());
  std::shared_ptr<link::Link> l = std::move(*made);
  bool late;
  {
    std::lock_guard lk(mu);
    // The same handover as with the request id: either stop finds the link in ms and closes it, or
    // the stop is noticed here and the link is closed below.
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
  // Index 0 is Linked. The wait may report another event or the timeout although the link came up
  // at that moment, so the signal is asked once more. A link that came up and ended already is
  // caught by the wait at the end.
  if (first != 0 && !l->Linked().Fired()) return fail(kNoTunnel);

  set([](techConn& c) {
    if (c.stopped) return;
    c.status = "connected";
    c.since = base::Clock::now();
    c.sinceMs = unixMs();
  });
  // Started before the mode's own work, so a goodbye from the shop is heard during the setup too.
  // Closing the link is what ends its blocking Accept.
  if (auto st = tasks.Start([this] { goodbyeListener(); }, [l] { l->Close(); }); !st) {
    return fail(st.error().Text());
  }
  if (mode == "obd") {
    // The empty stop function is enough, since run closes the link before it stops the tasks, and
    // that ends the scan's read.
    if (auto st = tasks.Start([this] { readScan(); }, [] {}); !st) return fail(st.error().Text());
    // The factory software's library dials the virtual scanner; a failure
    // to open it leaves the link up and is shown beside it.
    auto addr = app->ensureVirtualScanner();
    set([&](techConn& c) {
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
    std::lock_guard lk(mu);
    wasStopped = stopped;
  }
  // After a goodbye from the shop the status is already "ended", so fail keeps the shop's text
  // even if the link closes before the stop has begun.
  if (!wasStopped) fail(kLost);
}

// Accepts streams from the shop until a goodbye comes or the link closes. Streams for another
// service are closed unread, and the wait goes on.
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
    std::string text = readBye(**s, kMaxBye);
    (void)(*s)->Close();
    std::string why(base::TrimSpace(text));
    set([&](techConn& c) {
      if (c.stopped) return;
      // Set before stop runs, which keeps an "ended" status and doesn't touch the text.
      c.status = "ended";
      c.errText = why.empty() ? "El taller terminó la conexión." : why;
    });
    // stop waits for a goodbye exchange on this same link, so it runs on
    // a task of its own.
    (void)tasks.Start([this] { stop(""); }, [] {});
    return;
  }
}

void techConn::readScan() {
  set([](techConn& c) { c.scanning = true; });
  auto l = linkNow();
  // A missing link is turned into the same error as a closed one, so both take one path below.
  auto s = l ? l->Open("scan") : base::Result<mux::StreamPtr>(base::Fail(mux::ErrClosed));
  if (!s) {
    set([](techConn& c) { c.scanning = false; });
    return;
  }
  auto stream = *s;
  // The stream is closed at the deadline, which ends the read.
  base::Timer limit(orDefault(app->opt.TechTimes.ScanWait, 90s), [stream] { (void)stream->Close(); });
  std::string body;
  std::uint8_t buf[16384];
  // The result is a single line, so reading stops at the first line break, the end of the stream
  // or the size limit. Each read asks for no more than the room left: with 576 bytes to go it asks
  // for 576 and not 16384.
  while (body.size() < kMaxScan && body.find('\n') == std::string::npos) {
    auto n = stream->Read(std::span(buf, std::min(sizeof buf, kMaxScan - body.size())));
    if (!n) break;
    body.append(reinterpret_cast<const char*>(buf), *n);
  }
  // Stop reports false when the timer has already fired. That tells a late scan from a broken
  // stream, as both look like a failed read above.
  bool timedOut = !limit.Stop();
  // Without a line break find gives npos, and substr then keeps the whole body, so a last line
  // that lacks its break is still parsed.
  diag::ScanResult result;
  if (timedOut) {
    result = scanError("La lectura del carro tardó demasiado.");
  } else if (auto r = diag::ParseScanResult(body.substr(0, body.find('\n'))); r) {
    result = std::move(*r);
  } else {
    result = scanError("No llegó la lectura del carro.");
  }
  (void)stream->Close();
  set([&](techConn& c) {
    c.scan = std::move(result);
    c.scanning = false;
  });
}

// Opens a local port whose connections are carried to the shop, then has the USB component attach
// through that port. The listener must be accepting before Attach, which is given the same port.
// Failures are shown in usbErr and leave the link up.
void techConn::startUSB() {
  std::string busid = busidFromID(device);
  if (busid.empty()) {
    set([](techConn& c) { c.usbErr = "El aparato USB del taller tiene un nombre no válido."; });
    return;
  }
  int port = app->opt.USBPort;
  std::string addr = fmt::format("127.0.0.1:{}", port);
  auto made = net::Listen(addr);
  if (!made) {
    set([&](techConn& c) { c.usbErr = "Otro programa está usando el puerto USB (" + addr + ")."; });
    return;
  }
  std::shared_ptr<net::TcpListener> ln = std::move(*made);
  {
    std::lock_guard lk(mu);
    // If stop has already taken the list of listeners, it won't see this one, so it is closed
    // here.
    if (stopped) {
      ln->Close();
      return;
    }
    listeners.push_back(ln);
  }
  if (auto st = tasks.Start([this, ln] { acceptInto(ln, "usbip"); },
                            [w = std::weak_ptr(ln)] {
                              // Only a closed listener that is gone frees the port on Windows,
                              // so the stop does not keep it.
                              if (auto l = w.lock()) l->Close();
                            });
      !st) {
    ln->Close();
    set([&](techConn& c) { c.usbErr = "No se pudo conectar el aparato USB: " + st.error().Text(); });
    return;
  }
  if (!app->opt.USB) return;
  auto st = app->opt.USB->Attach(port, busid);
  set([&](techConn& c) {
    if (st) {
      // stop detaches the device only when this is set.
      c.usbOn = true;
    } else {
      c.usbErr = "No se pudo conectar el aparato USB: " + st.error().Text();
    }
  });
}

// Gives each local connection a link stream and a task of its own, so one slow connection doesn't
// hold up the next. The loop ends when the listener is closed.
void techConn::acceptInto(std::shared_ptr<net::TcpListener> ln, std::string service) {
  auto l = linkNow();
  for (;;) {
    auto got = ln->Accept();
    if (!got) return;
    net::TcpConnPtr c = *got;
    (void)c->SetNoDelay(true);
    auto started = tasks.Start(
        [l, c, service] {
          auto s = l ? l->Open(service) : base::Result<mux::StreamPtr>(base::Fail(mux::ErrClosed));
          if (!s) {
            (void)c->Close();
            return;
          }
          pipe(c, *s);
        },
        [c] { (void)c->Close(); });
    // No task took charge of the connection, so it is closed here or the local program would wait
    // on it.
    if (!started) (void)c->Close();
  }
}

// Hands the "screen" stream to a new viewer, which App::screenStream and App::screenInput then
// reach through viewer(). A failure is shown in screenErr and doesn't end the connection.
void techConn::startScreen() {
  auto l = linkNow();
  auto s = l ? l->Open("screen") : base::Result<mux::StreamPtr>(base::Fail(mux::ErrClosed));
  const auto& make = app->opt.NewScreenViewer;
  std::shared_ptr<ScreenViewer> v;
  if (s && make) {
    auto made = make(*s);
    if (made) v = *made;
  }
  if (!v) {
    // Without a viewer nobody would read the stream: it is closed, and the
    // page says the screen could not be opened.
    if (s) (void)(*s)->Close();
    set([](techConn& c) { c.screenErr = "No se pudo abrir la pantalla del taller."; });
    return;
  }
  set([&](techConn& c) { c.screen = v; });
}

}  // namespace vantrel::app
