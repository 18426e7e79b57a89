// The services of a shop session: what each stream the technician opens
// gets, by its service name.
//
// | service    | served when the shared device is   | what it does                          |
// |------------|------------------------------------|---------------------------------------|
// | "j2534"    | a scan tool and a provider exists  | joined to the device's J2534 driver;  |
// |            |                                    | otherwise every call is refused       |
// | "passthru" | a scan tool and a provider exists  | joined to the device's bus stream     |
// | "scan"     | a scan tool and a provider exists  | one quick scan, one JSON line         |
// | "usbip"    | a USB device and a USB driver      | import check, then the USB/IP server  |
// | "screen"   | the screen and a screen opener     | the screen sharing server             |
// | "notice"   | any                                | a short text for the shop's UI        |
// | "bye"      | any                                | the technician ends the session       |
// Any other stream, and one whose condition does not hold, is closed at
// once without a reply.
#include <thread>

#include "base/strings.h"
#include "j2534rpc/rpc.h"
#include "j2534wire/wire.h"
#include "link/streams.h"
#include "net/tcp.h"
#include "screen/screen.h"
#include "shop/providers.h"
#include "shop/session.h"
#include "shop/side.h"
#include "shop/usbip.h"

namespace vantrel::shop {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kErrDeviceNotConnected = 8;
constexpr std::uint32_t kErrDeviceInUse = 14;
constexpr base::Duration kDefaultDriverLockLimit = 20s;
constexpr base::Duration kDefaultDriverOpenPause = 700ms;
constexpr int kDriverOpenAttempts = 7;
constexpr base::Duration kUSBIPDialTimeout = 5s;
constexpr size_t kMaxNotice = 400;

constexpr std::string_view kNotSharing = "El taller no esta compartiendo un escaner.";
constexpr std::string_view kBusy = "El escaner del taller esta ocupado. Intente de nuevo.";
constexpr std::string_view kNoAnswer =
    "El carro no respondi\xc3\xb3. Revisa que el esc\xc3\xa1ner est\xc3\xa9 conectado y la llave en ON.";
constexpr std::string_view kScanNotStarted =
    "No se ley\xc3\xb3 el carro: el programa de f\xc3\xa1"
    "brica est\xc3\xa1 usando el esc\xc3\xa1ner.";
constexpr std::string_view kHeldElsewhere =
    "El escaner del taller esta ocupado por otro programa. Cierra el programa del escaner (RLink/Topdon, "
    "ForScan...) en la computadora del taller y vuelve a intentar.";

// Reads until the end of the stream or `limit` bytes.
std::string readUpTo(base::Stream& s, size_t limit) { return link::readBye(s, limit); }

// Reads and drops until the stream ends, so that it closes in order after
// the other side read everything.
void drain(base::Stream& s) {
  std::uint8_t buf[4096];
  while (s.Read(buf)) {
  }
}

}  // namespace

void refuseDriver(base::Stream& s, std::uint32_t code, std::string_view text) {
  // Reply() cuts the text after its 79th byte, as every text on this wire.
  const auto payload = j2534rpc::Reply(code, text);
  for (;;) {
    auto f = j2534rpc::ReadFrame(s);
    if (!f) return;
    if (!j2534rpc::WriteFrame(s, static_cast<std::uint8_t>(f->Type + j2534wire::kReplyBit), f->ID, payload))
      return;
  }
}

void shopSession::serve(const mux::StreamPtr& s) {
  job j;
  serveOn(s, j);
}

diag::ScanResult shopSession::scan() {
  job j;
  return scanOn(j);
}

void shopSession::serveOn(const mux::StreamPtr& s, job& j) {
  const std::string& service = s->Service();
  const bool obd = device_.Mode == "obd" && deps_.opt.Devices != nullptr;
  if (service == "j2534") {
    serveDriverStream(s, j);
  } else if (service == "passthru") {
    if (obd) servePassthru(s, j);
  } else if (service == "scan") {
    if (obd) {
      auto r = scanOn(j);
      std::string line = diag::ToJSON(r) + "\n";
      if (base::WriteAll(*s, line) && s->CloseWrite()) drain(*s);
    }
  } else if (service == "usbip") {
    if (device_.Mode == "usb" && deps_.opt.USB) serveUSBIP(s, j);
  } else if (service == "screen") {
    serveScreen(s);
  } else if (service == "notice") {
    readNotice(*s);
  } else if (service == "bye") {
    // The technician's reason is not shown on this side.
    (void)link::readBye(*s);
    (void)s->Close();
    stop("");
  }
  (void)s->Close();
}

void shopSession::serveDriverStream(const mux::StreamPtr& s, job& j) {
  if (device_.Mode != "obd" || !deps_.opt.Devices)
    return refuseDriver(*s, kErrDeviceNotConnected, kNotSharing);
  const auto& o = deps_.opt;
  const auto& t = deps_.testing;
  auto limit = t.DriverLockLimit > base::Duration::zero() ? t.DriverLockLimit : kDefaultDriverLockLimit;
  auto pause = t.DriverOpenPause > base::Duration::zero() ? t.DriverOpenPause : kDefaultDriverOpenPause;
  auto lock = deps_.lock;
  // From here until the stream lets go of the device, a quick scan gives
  // way to it: a running one at its next bus request, a new one at once.
  deviceLock::claim factory(*lock);
  // The factory software stays connected as long as it likes; another
  // stream waits a bounded time for it and is then told the tool is busy.
  if (!lockWithin(*lock, limit, done_)) {
    factory.release();
    return refuseDriver(*s, kErrDeviceInUse, kBusy);
  }
  std::unique_lock held(*lock, std::adopt_lock);
  base::Result<base::StreamPtr> dev = base::Fail(base::Error("shop: no attempt"));
  for (int attempt = 1;; ++attempt) {
    dev = o.Devices->OpenJ2534(device_.Local);
    if (dev || attempt == kDriverOpenAttempts) break;
    // A driver that another program holds often comes free in a moment.
    if (done_.Wait(pause)) return;
  }
  if (!dev) {
    deps_.engine.Logf("vantrel: open J2534 driver: {}", dev.error());
    held.unlock();
    factory.release();
    return refuseDriver(*s, kErrDeviceInUse, kHeldElsewhere);
  }
  if (!j.add(*dev)) return;
  {
    base::MutexLock lk(mu);
    ++driverOn_;
  }
  link::pipe(s, *dev);
  base::MutexLock lk(mu);
  --driverOn_;
}

void shopSession::servePassthru(const mux::StreamPtr& s, job& j) {
  auto lock = deps_.lock;
  if (!lockUnless(*lock, done_)) return;
  std::unique_lock held(*lock, std::adopt_lock);
  auto dev = deps_.opt.Devices->OpenOBD(device_.Local);
  if (!dev) {
    deps_.engine.Logf("vantrel: open VCI: {}", dev.error());
    return;
  }
  if (!j.add(*dev)) return;
  link::pipe(s, *dev);
}

diag::ScanResult shopSession::scanOn(job& j) {
  diag::ScanResult r;
  auto lock = deps_.lock;
  // The scan waits for the device as long as the session lasts, but never
  // for the factory software: while it holds the device or waits for it,
  // no scan starts.
  switch (lockForScan(*lock, done_)) {
    case scanTurn::taken:
      break;
    case scanTurn::wanted:
      r.Error = std::string(kScanNotStarted);
      return r;
    case scanTurn::ended:
      r.Error = std::string(kNoAnswer);
      return r;
  }
  std::unique_lock held(*lock, std::adopt_lock);
  auto dev = deps_.opt.Devices->OpenOBD(device_.Local);
  if (!dev) {
    r.Error = "No se pudo abrir el esc\xc3\xa1ner del taller: " + dev.error().Text();
    return r;
  }
  (void)j.add(*dev);
  passthruBus bus(*dev);
  // A "j2534" stream that comes for the device meanwhile takes it: the
  // scan stops at its next bus request and keeps what it read.
  auto got = diag::Scan(bus, [&] { return lock->wanted(); });
  bus.Close();
  if (!got) {
    r.Error = std::string(kNoAnswer);
    return r;
  }
  if (got->Interrupted) deps_.engine.Log("vantrel: quick scan: gave the device to the factory software");
  {
    base::MutexLock lk(mu);
    vin_ = got->VIN;
  }
  r.VIN = got->VIN;
  r.Volts = got->Volts;
  r.Modules = std::move(got->Modules);
  r.DTCs = std::move(got->DTCs);
  r.Interrupted = got->Interrupted;
  return r;
}

void shopSession::serveUSBIP(const mux::StreamPtr& s, job& j) {
  auto first = checkUSBIPImport(*s, device_.Local);
  if (!first) {
    deps_.engine.Logf("vantrel: usbip refused: {}", first.error());
    return;
  }
  auto conn = net::DialTimeout(deps_.opt.USB->ServerAddr(), kUSBIPDialTimeout);
  if (!conn) {
    deps_.engine.Logf("vantrel: usbipd: {}", conn.error());
    return;
  }
  if (!j.add(*conn)) return;
  (void)(*conn)->SetNoDelay(true);
  if (!base::WriteAll(**conn, *first)) {
    (void)(*conn)->Close();
    return;
  }
  link::pipe(s, *conn);
}

void shopSession::serveScreen(const mux::StreamPtr& s) {
  host::Engine& e = deps_.engine;
  if (device_.Mode != "screen" || !deps_.opt.Screen) return;
  auto share = deps_.opt.Screen();
  if (!share) {
    e.Logf("vantrel: screen open: {}", share.error());
    return;
  }
  if (share->Source && share->Sink) {
    screen::ServeOptions so;
    so.Logf = [&e](std::string_view line) { e.Log(line); };
    auto st = screen::Serve(s, *share->Source, *share->Sink, done_, so);
    if (!st) e.Logf("vantrel: screen serve: {}", st.error());
  }
  // Serve has let go of the source and the sink: the screen goes back.
  share->Source.reset();
  share->Sink.reset();
  if (share->Release) share->Release();
}

void shopSession::readNotice(base::Stream& s) {
  std::string text(base::TrimSpace(readUpTo(s, kMaxNotice)));
  if (text.empty()) return;
  base::MutexLock lk(mu);
  notice_ = std::move(text);
  noticeAt_ = base::Clock::now();
}

}  // namespace vantrel::shop
