// The technician side: the shops' device list, the two connection slots,
// the screen viewer's picture stream and input.
#include "tech/side.h"

#include <chrono>

#include "base/context.h"
#include "gate/gate.h"
#include "record/recorder.h"
#include "tech/conn.h"
#include "tech/scanner.h"

namespace vantrel::tech {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kRemoteRefreshEvery = 2s;
constexpr int kJPEGQuality = 70;
constexpr base::Duration kPictureEvery = 66ms;
constexpr std::string_view kBoundary = "vantrelframe";

bool live(const std::string& status) {
  return status == "waiting" || status == "connecting" || status == "connected";
}

}  // namespace

Side::Side(host::Engine& engine, Options options, TestOptions testing)
    : engine_(engine), opt_(std::move(options)), testing_(std::move(testing)) {
  scanner_ = std::make_unique<virtualScanner>(engine_, opt_.J2534Addr, [this] { return deviceConn(); });
}

Side::~Side() { scanner_->StopTasks(); }

void Side::RefreshRemote(bool force) {
  const std::string s = engine_.Session();
  if (s.empty()) return;
  {
    base::MutexLock lk(mu_);
    if (!force && remoteAt_ && base::Clock::now() - *remoteAt_ < kRemoteRefreshEvery) return;
  }
  auto got = engine_.Portal().LinkDevices(s);
  if (!got && base::Is(got.error(), portal::ErrSessionExpired)) {
    engine_.SessionExpired();
    return;
  }
  const std::string& self = engine_.PublicKey();
  base::MutexLock lk(mu_);
  remoteAt_ = base::Clock::now();
  if (!got) {
    remoteErr_ = "No hay conexión con el portal: " + got.error().Text();
    return;
  }
  remote_.clear();
  for (auto& d : *got) {
    if (d.station != self) remote_.push_back(std::move(d));
  }
  remoteErr_.clear();
}

base::Status Side::Connect(const std::string& station, const std::string& id) {
  if (engine_.Session().empty()) return base::Failf("Entra primero con tu correo y contraseña.");
  std::shared_ptr<techConn> c, old;
  std::string mode;
  {
    base::MutexLock lk(mu_);
    const portal::RemoteDevice* found = nullptr;
    for (const auto& d : remote_) {
      if (d.station == station && d.id == id) found = &d;
    }
    if (!found) return base::Failf("Ese aparato ya no está compartido.");
    bool screen = found->mode == "screen";
    std::shared_ptr<techConn>& slot = screen ? screenConn_ : conn_;
    if (slot && live(slot->statusNow())) {
      return base::Fail(base::Error(screen ? "Ya estás viendo una pantalla. Desconéctala primero."
                                           : "Ya estás conectado a un aparato. Desconéctate primero."));
    }
    if (found->mode == "usb" && (!opt_.USB || !opt_.USB->Status().ConnectReady)) {
      return base::Failf("Primero instala el componente USB en esta computadora.");
    }
    c = std::make_shared<techConn>(connDeps{engine_, opt_, testing_, *scanner_}, *found,
                                   base::Context::WithCancel(engine_.Context()));
    // A replaced connection ended already; it is released outside the lock.
    old = std::move(slot);
    slot = c;
    mode = found->mode;
  }
  old.reset();
  engine_.UpdatePrefs([&](host::prefs& p) { p.LastMode = mode; });
  if (auto st = engine_.Spawn([c]() mutable {
        c->run();
        c.reset();
      });
      !st) {
    c->fail(st.error().Text());
    return base::Fail(st.error());
  }
  return {};
}

void Side::Disconnect(const std::string& mode) {
  std::shared_ptr<techConn> c;
  {
    base::MutexLock lk(mu_);
    c = mode == "screen" ? screenConn_ : conn_;
  }
  if (!c) return;
  c->stop("");
  base::MutexLock lk(mu_);
  std::shared_ptr<techConn>& slot = mode == "screen" ? screenConn_ : conn_;
  if (slot == c) slot.reset();
}

void Side::Dismiss() {
  std::vector<std::shared_ptr<techConn>> ended;
  {
    base::MutexLock lk(mu_);
    for (auto* slot : {&conn_, &screenConn_}) {
      if (*slot && !live((*slot)->statusNow())) ended.push_back(std::move(*slot));
    }
  }
  // Released here, outside the lock.
  ended.clear();
}

base::Status Side::GateNote(const std::string& raw) {
  auto note = gate::CleanNote(raw);
  if (!note) return base::Fail(note.error());
  auto c = deviceConn();
  if (!c || !c->gate) return base::Failf("No estás conectado a un escáner.");
  c->gate->SetNote(*note);
  record::Note(c->recorder(), "vantrel", "nota del técnico para seguir con batería baja: " + *note);
  return {};
}

std::shared_ptr<techConn> Side::deviceConn() {
  base::MutexLock lk(mu_);
  return conn_;
}

std::shared_ptr<ScreenViewer> Side::screenViewer() {
  std::shared_ptr<techConn> c;
  {
    base::MutexLock lk(mu_);
    c = screenConn_;
  }
  return c ? c->viewer() : nullptr;
}

bool Side::Busy() {
  base::MutexLock lk(mu_);
  for (auto* slot : {&conn_, &screenConn_}) {
    if (*slot && live((*slot)->statusNow())) return true;
  }
  return false;
}

void Side::StopAll() {
  std::shared_ptr<techConn> c, s;
  {
    base::MutexLock lk(mu_);
    c = conn_;
    s = screenConn_;
  }
  if (c) c->stop("");
  if (s) s->stop("");
  base::MutexLock lk(mu_);
  if (conn_ == c) conn_.reset();
  if (screenConn_ == s) screenConn_.reset();
}

void Side::Close() {
  scanner_->CloseListener();
  StopAll();
  // Library connections end with the links they were bridged over; any
  // still waiting for its hello is closed here.
  scanner_->StopTasks();
}

void Side::StopLibraryConnections() { scanner_->StopTasks(); }

View Side::Views() {
  View v;
  base::MutexLock lk(mu_);
  for (const auto& d : remote_) {
    remoteView r{d.station, d.station_name, d.id, d.name, d.mode, d.busy, false};
    for (auto* slot : {&conn_, &screenConn_}) {
      if (*slot && (*slot)->station == r.station && (*slot)->device == r.id) r.mine = true;
    }
    v.remote.push_back(std::move(r));
  }
  v.remoteErr = remoteErr_;
  if (conn_) v.conn = conn_->view();
  if (screenConn_) v.screenConn = screenConn_->view();
  return v;
}

linkStatsView Side::LinkStats() {
  auto c = deviceConn();
  return c ? c->linkStats() : linkStatsView{};
}

void Side::ScreenStream(net::HttpRequest& r, net::HttpResponseWriter& w) {
  auto v = screenViewer();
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
  base::Signal never;
  base::Waitable* gone = r.ctx ? static_cast<base::Waitable*>(&r.ctx->Done()) : &never;
  for (;;) {
    // The pace of the picture stream, not a wait for an event: a picture
    // is asked for every 66 ms.
    if (base::WaitAny({gone, &engine_.Context()->Done()}, kPictureEvery) >= 0) return;
    if (screenViewer() != v) return;
    auto pic = v->CurrentJPEG(kJPEGQuality);
    if (!pic) return;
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

base::Status Side::ScreenInput(const Json& body) {
  auto v = screenViewer();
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
  if (e.Kind == 0) return {};
  e.Button = static_cast<std::uint8_t>(static_cast<std::int64_t>(num("button")));
  e.Scroll = static_cast<std::int32_t>(num("scroll"));
  e.Key = static_cast<std::uint32_t>(static_cast<std::int64_t>(num("key")));
  e.Text = text("text");
  e.X = num("x");
  e.Y = num("y");
  return v->Send(e);
}

}  // namespace vantrel::tech
