// The virtual scanner bridge (see bridge.h): the key of this run, the
// loopback listener, routing a library's connection to the technician's
// "obd" connection, and the two directions of one bridged connection.
#include "app/bridge.h"

#include <filesystem>
#include <memory>
#include <mutex>

#include "app/app.h"
#include "base/codec.h"
#include "base/file.h"
#include "crypto/crypto.h"
#include "gate/gate.h"
#include "record/recorder.h"

namespace vantrel::app {

namespace {

using namespace std::chrono_literals;
namespace rpc = ::vantrel::j2534::rpc;

// These codes go back to the library, kErrFailed in the reply to a refused write and the other two
// in the hello reply.
constexpr std::uint32_t kErrNotSupported = 1;
constexpr std::uint32_t kErrFailed = 7;
constexpr std::uint32_t kErrDeviceNotConnected = 8;
// Bounds the wait for the library's hello; serveDriver lifts the deadline again once the hello is
// accepted and the stream is open.
constexpr base::Duration kHelloLimit = 10s;
constexpr base::Duration kOtherDirectionWait = 3s;
constexpr base::Duration kNoticeLimit = 10s;

// The first three texts go into the hello reply as they are, so they are spelled without accents;
// kNoObd and kNotReady pass through gate::AsciiOnly in rejectDriver.
constexpr std::string_view kWrongKey = "Vantrel: llave equivocada. Cierra y abre Vantrel.";
constexpr std::string_view kOtherVersion = "Actualiza Vantrel: el escaner virtual es de otra version.";
constexpr std::string_view kStreamLost = "Vantrel: se perdio la conexion con el taller.";
constexpr std::string_view kNoObd = "Conéctate a un taller en Vantrel (OBD compartido) primero.";
constexpr std::string_view kNotReady = "El taller aún no está listo. Intenta de nuevo en un momento.";

// Writes to one library connection come from both directions; this keeps
// their frames whole.
class dllWriter {
 public:
  explicit dllWriter(net::TcpConnPtr c) : c_(std::move(c)) {}
  base::Status Write(std::uint8_t type, std::uint32_t id, base::ByteSpan payload) {
    std::lock_guard lk(mu_);
    return j2534rpc::WriteFrame(*c_, type, id, payload);
  }

 private:
  std::mutex mu_;
  net::TcpConnPtr c_;
};

bool sameKey(std::string_view a, std::string_view b) {
  // The comparison below is given spans of equal length; a key of another length is simply a wrong
  // key.
  if (a.size() != b.size()) return false;
  return crypto::ConstantTimeEqual(base::AsBytes(a), base::AsBytes(b));
}

}  // namespace

// ---------------------------------------------------------------------------
// Pieces without engine or connection.

helloVerdict judgeHello(const j2534rpc::Hello& hello, std::string_view key) {
  // An empty key means j2534Key failed. Without this test a hello with an empty key would match
  // it. The key is judged before the version, so a library with both wrong is told about the key.
  if (key.empty() || !sameKey(hello.Key, key)) return {kErrDeviceNotConnected, std::string(kWrongKey)};
  if (hello.Version != rpc::kVersion) return {kErrNotSupported, std::string(kOtherVersion)};
  return {};
}

// The channel and timeout are read only to move the decoder on to the messages. nullopt means the
// payload did not decode, which differs from a valid write with an empty list.
std::optional<std::vector<j2534rpc::Msg>> writeMessages(base::ByteSpan payload) {
  j2534rpc::Dec d(payload);
  (void)d.U32();  // channel ID
  (void)d.U32();  // timeout
  auto msgs = d.Msgs(rpc::kMaxMsgs);
  if (!d.Ok()) return std::nullopt;
  return msgs;
}

// Payload of the reply that answers a write in the shop's place; serveDriver sends it under the
// request's own ID.
std::vector<std::uint8_t> refusedWrite(std::string_view text) {
  j2534rpc::Enc e;
  e.U32(kErrFailed).Str(text).U32(0);
  return std::move(e).Bytes();
}

// Reads the hello before answering, so the library gets its reply at the point where it expects
// one. A peer that sends no hello within the limit is closed without a reply.
void rejectDriver(net::TcpConn& conn, std::string_view text) {
  conn.SetReadDeadline(base::Clock::now() + kHelloLimit);
  if (j2534rpc::ReadHello(conn)) {
    (void)j2534rpc::WriteHelloReply(conn, kErrDeviceNotConnected, gate::AsciiOnly(text));
  }
  (void)conn.Close();
}

// ---------------------------------------------------------------------------
// The engine's part.

base::Result<std::string> App::j2534Key() {
  // The lock is held through the file write, so two callers at once cannot make two different
  // keys.
  std::lock_guard lk(mu);
  if (!driverKey.empty()) return driverKey;
  std::uint8_t raw[32];
  if (auto st = crypto::RandomBytes(raw); !st) return base::Fail(st.error());
  // 32 random bytes become 64 hex characters; the file holds them plus a line end, while the
  // returned key has none.
  std::string key = base::HexEncode(raw);
  if (auto st = base::MakeDirs(opt.DataDir); !st) return base::Fail(st.error());
  // Whole or not at all: the library reads the file on every open.
  if (auto st = base::AtomicWriteFile(std::filesystem::path(opt.DataDir) / "j2534.key", key + "\n", 0600);
      !st) {
    return base::Fail(st.error());
  }
  // Set only after the file is written. After a failure it stays empty, and the next call starts
  // over with a new key.
  driverKey = key;
  return key;
}

base::Result<std::string> App::ensureVirtualScanner() {
  {
    // The block ends before j2534Key is called, because that takes mu itself.
    std::lock_guard lk(mu);
    if (j2534ln) return j2534Addr;
  }
  if (auto key = j2534Key(); !key) {
    return base::Failf("No se pudo preparar el escáner virtual: {}", key.error());
  }
  auto made = net::Listen(opt.J2534Addr);
  if (!made) {
    logf("vantrel: virtual scanner: {}", made.error());
    return base::Failf(
        "Otro programa está usando el puerto del escáner virtual ({}). Ciérralo y vuelve a conectar.",
        opt.J2534Addr);
  }
  std::shared_ptr<net::TcpListener> ln = std::move(*made);
  std::string addr = ln->Addr();
  {
    // Listening happened without the lock, so two callers can both get past the first check; the
    // state is looked at again before the listener is stored.
    std::lock_guard lk(mu);
    if (j2534ln) {
      // Another connection opened it meanwhile.
      ln->Close();
      return j2534Addr;
    }
    if (closing) {
      ln->Close();
      return base::Failf("No se pudo preparar el escáner virtual: {}", "Vantrel se está cerrando.");
    }
    j2534ln = ln;
    j2534Addr = addr;
  }
  // The second function closes the listener, which makes the pending Accept fail and so ends
  // acceptDrivers. It holds only a weak pointer and does not keep the listener alive.
  if (auto st = driverTasks_.Start([this, ln] { acceptDrivers(ln); },
                                   [w = std::weak_ptr(ln)] {
                                     if (auto l = w.lock()) l->Close();
                                   });
      !st) {
    // Without its accept loop the listener is of no use: the next "obd"
    // connection tries again.
    ln->Close();
    std::lock_guard lk(mu);
    // The lock was released in between, so only this call's own listener is cleared, not one that
    // may have taken its place.
    if (j2534ln == ln) {
      j2534ln.reset();
      j2534Addr.clear();
    }
    return base::Failf("No se pudo preparar el escáner virtual: {}", st.error());
  }
  return addr;
}

void App::acceptDrivers(std::shared_ptr<net::TcpListener> ln) {
  for (;;) {
    auto got = ln->Accept();
    if (!got) return;
    net::TcpConnPtr c = *got;
    (void)c->SetNoDelay(true);
    // Each connection gets its own task, so a library that is slow with its hello does not hold up
    // the next Accept. If the task cannot start, only this connection is dropped.
    if (!driverTasks_.Start([this, c] { routeDriver(c); }, [c] { (void)c->Close(); })) (void)c->Close();
  }
}

void App::routeDriver(net::TcpConnPtr c) {
  std::shared_ptr<techConn> tc;
  {
    std::lock_guard lk(mu);
    // The copied pointer keeps the connection object alive after the lock is released, even if the
    // slot gets another one.
    tc = conn;
  }
  // A connection that ended or failed stays in its slot for the page; for
  // the library it is no connection at all.
  std::string status = tc ? tc->statusNow() : "";
  if (!tc || tc->mode != "obd" || status == "error" || status == "ended") {
    rejectDriver(*c, kNoObd);
    return;
  }
  // Returns only when the bridged connection is over, so this task lasts as long as the library
  // stays connected.
  tc->serveDriver(std::move(c));
}

// ---------------------------------------------------------------------------
// One bridged library connection.

void techConn::serveDriver(net::TcpConnPtr c) {
  // The guards in this function run in reverse order on each return: the driver count goes down
  // first, then the stream closes, then the library's connection.
  struct closer {
    net::TcpConnPtr c;
    ~closer() { (void)c->Close(); }
  } closeOnExit{c};

  auto l = linkNow();
  if (!l) return rejectDriver(*c, kNotReady);

  c->SetReadDeadline(base::Clock::now() + kHelloLimit);
  auto hello = j2534rpc::ReadHello(*c);
  if (!hello) return;
  auto key = app->j2534Key();
  helloVerdict v = judgeHello(*hello, key ? *key : std::string());
  if (v.code != 0) {
    (void)j2534rpc::WriteHelloReply(*c, v.code, v.text);
    return;
  }

  // Opened only after the hello is accepted, so a refused library never causes a stream to the
  // shop.
  auto opened = l->Open("j2534");
  if (!opened) {
    (void)j2534rpc::WriteHelloReply(*c, kErrDeviceNotConnected, kStreamLost);
    return;
  }
  mux::StreamPtr stream = *opened;
  struct streamCloser {
    mux::StreamPtr s;
    ~streamCloser() { (void)s->Close(); }
  } closeStream{stream};
  // A library may stay silent between frames for as long as it likes; with the hello deadline left
  // in place the bridge would break after 10 s.
  c->SetReadDeadline(std::nullopt);

  std::shared_ptr<record::Recorder> r;
  bool late = false, made = false;
  {
    std::lock_guard lk(mu);
    // Read under the same lock that raises the count, so no driver is counted once stopped is set.
    late = stopped;
    if (!late) {
      ++drivers;
      if (!rec) {
        // The first bridged library connection makes the recording that
        // every later one of this connection shares.
        auto got = record::Recorder::Make(app->opt.DataDir, deviceName);
        if (got) {
          rec = *got;
          made = true;
        } else {
          // A recording that cannot be made does not stop the bridge. rec stays empty, and the
          // next library connection tries again.
          app->logf("vantrel: recording: {}", got.error());
        }
      }
      r = rec;
    }
  }
  // A connection that has stopped would never close a recorder made for it.
  if (late) {
    (void)j2534rpc::WriteHelloReply(*c, kErrDeviceNotConnected, kStreamLost);
    return;
  }
  changed();
  // Made after the count went up and after the late return, so each raise is matched by exactly
  // one decrease, whichever way the function ends.
  struct driverCount {
    techConn* tc;
    ~driverCount() {
      tc->set([](techConn& t) { --t.drivers; });
      tc->driversGone.notify_all();
    }
  } countDown{this};
  // Only the connection that made the recording installs the hook; later ones share the same
  // recorder and need no second one.
  if (made) {
    gate->SetOnRecord([r](const gate::Decision& d) {
      record::Note(r, "vantrel", "revisión antes de programar", gate::ToJSON(d));
    });
  }

  // Sent before the task below starts, so no frame from the shop can reach the library ahead of
  // the hello reply. With no other writer yet, it needs no dllWriter.
  if (!j2534rpc::WriteHelloReply(*c, 0, gate::AsciiOnly(stationName))) return;
  record::Note(r, "vantrel", "el programa de fábrica abrió el escáner virtual");

  auto writer = std::make_shared<dllWriter>(c);
  auto ended = std::make_shared<base::Signal>();
  // This task carries frames from the shop to the library, while the loop further down carries the
  // other direction on the current thread. When either side ends, it closes what the other one
  // reads from.
  auto started = tasks.Start(
      [this, stream, c, writer, ended, r] {
        for (;;) {
          auto f = j2534rpc::ReadFrame(*stream);
          if (!f) break;
          record::Frame(r, "taller", f->Type, f->ID, f->Payload);
          // Frames are only looked at here, for the facts and the gate's voltage; one that does
          // not decode is still passed on unchanged.
          if (f->Type == rpc::kRxMsgs) {
            j2534rpc::Dec d(f->Payload);
            auto msgs = d.Msgs(rpc::kMaxMsgs);
            if (d.Ok()) {
              for (const auto& m : msgs) facts.Observe(m);
            }
          } else if (f->Type == rpc::kBattery) {
            j2534rpc::Dec d(f->Payload);
            std::uint32_t mv = d.U32();
            if (d.Ok()) gate->SetVolts(mv);
          }
          if (!writer->Write(f->Type, f->ID, f->Payload)) break;
        }
        (void)c->Close();
        ended->Fire();
      },
      [stream, c] {
        (void)stream->Close();
        (void)c->Close();
      });
  if (!started) {
    app->logf("vantrel: virtual scanner: {}", started.error());
    record::Note(r, "vantrel", "el programa de fábrica cerró el escáner virtual");
    return;
  }

  for (;;) {
    auto f = j2534rpc::ReadFrame(*c);
    if (!f) break;
    record::Frame(r, "tecnico", f->Type, f->ID, f->Payload);
    // A refused write never reaches the shop. The library gets an error reply and the bridge stays
    // open for its next frame.
    std::string refusal = checkWrite(f->Type, f->ID, f->Payload);
    if (!refusal.empty()) {
      auto type = static_cast<std::uint8_t>(f->Type + rpc::kReplyBit);
      auto payload = refusedWrite(refusal);
      record::Frame(r, "vantrel", type, f->ID, payload);
      if (!writer->Write(type, f->ID, payload)) break;
      continue;
    }
    // This loop is the stream's only writer, so it needs no lock as the library's side does.
    if (!j2534rpc::WriteFrame(*stream, f->Type, f->ID, f->Payload)) break;
  }
  (void)stream->Close();
  (void)ended->Wait(kOtherDirectionWait);
  // Closing the stream ended the other direction's read. The wait lets its last frames be recorded
  // before this note, but gives up after 3 s.
  record::Note(r, "vantrel", "el programa de fábrica cerró el escáner virtual");
}

// An empty result means the frame may be forwarded; otherwise it is the text for the library.
std::string techConn::checkWrite(std::uint8_t type, std::uint32_t, base::ByteSpan payload) {
  if (type != rpc::kWriteMsgs) return {};
  // What does not decode is the shop's server's to answer.
  auto msgs = writeMessages(payload);
  if (!msgs) return {};
  for (const auto& m : *msgs) {
    // One refused message refuses the whole frame: of three messages with the second refused, none
    // is sent and the third is not checked.
    auto found = j2534rpc::WriteIsProgramming(m);
    if (found.Step.empty()) continue;
    std::string refusal = gate->Check(found.Step);
    if (!refusal.empty()) {
      tellShopAboutBattery();
      return refusal;
    }
  }
  return {};
}

void techConn::tellShopAboutBattery() {
  auto v = gate->GetView();
  // The gate's alert comes first; without one, a failed battery check in the last refused decision
  // supplies the text. A refusal for another reason leaves it empty, and the shop is told nothing.
  std::string text = v.alert;
  if (text.empty() && v.last && !v.last->allowed) {
    for (const auto& c : v.last->checks) {
      if (c.label == "Batería" && !c.ok) {
        text = "El técnico no puede programar: batería " + c.value + ". Conecta un cargador en el carro.";
      }
    }
  }
  if (text.empty()) return;
  auto l = linkNow();
  if (!l) return;
  // Shared by the task and its stop function, which may run on different threads, so omu guards
  // it. It stays empty until the stream is open.
  auto open = std::make_shared<std::optional<mux::StreamPtr>>();
  auto omu = std::make_shared<std::mutex>();
  (void)tasks.Start(
      [l, text, open, omu] {
        auto s = l->Open("notice");
        if (!s) return;
        mux::StreamPtr st = *s;
        {
          std::lock_guard lk(*omu);
          *open = st;
        }
        // The shop reads to the end of the stream and then closes it; a
        // shop that never does is cut off after the limit.
        base::Timer limit(kNoticeLimit, [st] { (void)st->Close(); });
        // CloseWrite gives the shop the end of the text while the read side stays open; the loop
        // then drops incoming bytes until the shop closes or the timer does.
        if (base::WriteAll(*st, text) && st->CloseWrite()) {
          std::uint8_t buf[64];
          while (st->Read(buf)) {
          }
        }
        (void)st->Close();
      },
      [open, omu] {
        std::lock_guard lk(*omu);
        if (*open) (void)(**open)->Close();
      });
}

}  // namespace vantrel::app
