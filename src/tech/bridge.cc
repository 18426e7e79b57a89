// The virtual scanner bridge (see bridge.h): the two directions of one
// bridged library connection, and what the bridge sees on the way.
#include "tech/bridge.h"

#include <memory>
#include <optional>

#include "base/mutex.h"
#include "crypto/crypto.h"
#include "gate/gate.h"
#include "record/recorder.h"
#include "tech/conn.h"

namespace vantrel::tech {

namespace {

using namespace std::chrono_literals;
namespace rpc = ::vantrel::j2534::rpc;

constexpr std::uint32_t kErrNotSupported = 1;
constexpr std::uint32_t kErrFailed = 7;
constexpr std::uint32_t kErrDeviceNotConnected = 8;
constexpr base::Duration kHelloLimit = 10s;
constexpr base::Duration kOtherDirectionWait = 3s;
constexpr base::Duration kNoticeLimit = 10s;

constexpr std::string_view kWrongKey = "Vantrel: llave equivocada. Cierra y abre Vantrel.";
constexpr std::string_view kOtherVersion = "Actualiza Vantrel: el escaner virtual es de otra version.";
constexpr std::string_view kStreamLost = "Vantrel: se perdio la conexion con el taller.";
constexpr std::string_view kNotReady = "El taller aún no está listo. Intenta de nuevo en un momento.";

// Writes to one library connection come from both directions; this keeps
// their frames whole.
class dllWriter {
 public:
  explicit dllWriter(net::TcpConnPtr c) : c_(std::move(c)) {}
  base::Status Write(std::uint8_t type, std::uint32_t id, base::ByteSpan payload) VANTREL_EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    return j2534rpc::WriteFrame(*c_, type, id, payload);
  }

 private:
  base::Mutex mu_;
  const net::TcpConnPtr c_;
};

bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return crypto::ConstantTimeEqual(base::AsBytes(a), base::AsBytes(b));
}

}  // namespace

// ---------------------------------------------------------------------------
// Pieces without engine or connection.

helloVerdict judgeHello(const j2534rpc::Hello& hello, std::string_view key) {
  if (key.empty() || !sameKey(hello.Key, key)) return {kErrDeviceNotConnected, std::string(kWrongKey)};
  if (hello.Version != rpc::kVersion) return {kErrNotSupported, std::string(kOtherVersion)};
  return {};
}

std::optional<std::vector<j2534rpc::Msg>> writeMessages(base::ByteSpan payload) {
  j2534rpc::Dec d(payload);
  (void)d.U32();  // channel ID
  (void)d.U32();  // timeout
  auto msgs = d.Msgs(rpc::kMaxMsgs);
  if (!d.Ok()) return std::nullopt;
  return msgs;
}

std::vector<std::uint8_t> refusedWrite(std::string_view text) {
  j2534rpc::Enc e;
  e.U32(kErrFailed).Str(text).U32(0);
  return std::move(e).Bytes();
}

void rejectDriver(net::TcpConn& conn, std::string_view text) {
  conn.SetReadDeadline(base::Clock::now() + kHelloLimit);
  if (j2534rpc::ReadHello(conn)) {
    (void)j2534rpc::WriteHelloReply(conn, kErrDeviceNotConnected, gate::AsciiOnly(text));
  }
  (void)conn.Close();
}

// ---------------------------------------------------------------------------
// One bridged library connection.

namespace {

// Sends the shop a notice when programming was held back for the battery
// (on a task of the connection).
void tellShopAboutBattery(techConn& tc) {
  auto v = tc.gate->GetView();
  std::string text = v.alert;
  if (text.empty() && v.last && !v.last->allowed) {
    for (const auto& c : v.last->checks) {
      if (c.label == "Batería" && !c.ok) {
        text = "El técnico no puede programar: batería " + c.value + ". Conecta un cargador en el carro.";
      }
    }
  }
  if (text.empty()) return;
  auto l = tc.linkNow();
  if (!l) return;
  // The stream once opened, for the stop of the task.
  struct opened {
    base::Mutex mu;
    std::optional<mux::StreamPtr> s VANTREL_GUARDED_BY(mu);
  };
  auto open = std::make_shared<opened>();
  (void)tc.tasks().Start(
      [l, text, open] {
        auto s = l->Open("notice");
        if (!s) return;
        mux::StreamPtr st = *s;
        {
          base::MutexLock lk(open->mu);
          open->s = st;
        }
        // The shop reads to the end of the stream and then closes it; a
        // shop that never does is cut off after the limit.
        base::Timer limit(kNoticeLimit, [st] { (void)st->Close(); });
        if (base::WriteAll(*st, text) && st->CloseWrite()) {
          std::uint8_t buf[64];
          while (st->Read(buf)) {
          }
        }
        (void)st->Close();
      },
      [open] {
        base::MutexLock lk(open->mu);
        if (open->s) (void)(*open->s)->Close();
      });
}

// The refusal text for a frame the library sent (empty: let it through):
// only programming messages of a PassThruWriteMsgs ask the gate.
std::string checkWrite(techConn& tc, std::uint8_t type, base::ByteSpan payload) {
  if (type != rpc::kWriteMsgs) return {};
  // What does not decode is the shop's server's to answer.
  auto msgs = writeMessages(payload);
  if (!msgs) return {};
  for (const auto& m : *msgs) {
    auto found = j2534rpc::WriteIsProgramming(m);
    if (found.Step.empty()) continue;
    std::string refusal = tc.gate->Check(found.Step);
    if (!refusal.empty()) {
      tellShopAboutBattery(tc);
      return refusal;
    }
  }
  return {};
}

}  // namespace

void bridgeDriver(techConn& tc, net::TcpConnPtr c, const std::string& key) {
  struct closer {
    net::TcpConnPtr c;
    ~closer() { (void)c->Close(); }
  } closeOnExit{c};

  auto l = tc.linkNow();
  if (!l) return rejectDriver(*c, kNotReady);

  c->SetReadDeadline(base::Clock::now() + kHelloLimit);
  auto hello = j2534rpc::ReadHello(*c);
  if (!hello) return;
  helloVerdict v = judgeHello(*hello, key);
  if (v.code != 0) {
    (void)j2534rpc::WriteHelloReply(*c, v.code, v.text);
    return;
  }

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
  c->SetReadDeadline(std::nullopt);

  auto begun = tc.beginDriver();
  // A connection that has stopped would never close a recorder made for it.
  if (!begun) {
    (void)j2534rpc::WriteHelloReply(*c, kErrDeviceNotConnected, kStreamLost);
    return;
  }
  std::shared_ptr<record::Recorder> r = *begun;
  struct driverCount {
    techConn& tc;
    ~driverCount() { tc.endDriver(); }
  } countDown{tc};

  if (!j2534rpc::WriteHelloReply(*c, 0, gate::AsciiOnly(tc.stationName))) return;
  record::Note(r, "vantrel", "el programa de fábrica abrió el escáner virtual");

  auto writer = std::make_shared<dllWriter>(c);
  auto ended = std::make_shared<base::Signal>();
  auto started = tc.tasks().Start(
      [&tc, stream, c, writer, ended, r] {
        for (;;) {
          auto f = j2534rpc::ReadFrame(*stream);
          if (!f) break;
          record::Frame(r, "taller", f->Type, f->ID, f->Payload);
          if (f->Type == rpc::kRxMsgs) {
            j2534rpc::Dec d(f->Payload);
            auto msgs = d.Msgs(rpc::kMaxMsgs);
            if (d.Ok()) {
              for (const auto& m : msgs) tc.facts().Observe(m);
            }
          } else if (f->Type == rpc::kBattery) {
            j2534rpc::Dec d(f->Payload);
            std::uint32_t mv = d.U32();
            if (d.Ok()) tc.gate->SetVolts(mv);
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
    tc.log(fmt::format("vantrel: virtual scanner: {}", started.error()));
    record::Note(r, "vantrel", "el programa de fábrica cerró el escáner virtual");
    return;
  }

  for (;;) {
    auto f = j2534rpc::ReadFrame(*c);
    if (!f) break;
    record::Frame(r, "tecnico", f->Type, f->ID, f->Payload);
    std::string refusal = checkWrite(tc, f->Type, f->Payload);
    if (!refusal.empty()) {
      auto type = j2534wire::ReplyTo(f->Type);
      auto payload = refusedWrite(refusal);
      record::Frame(r, "vantrel", type, f->ID, payload);
      if (!writer->Write(type, f->ID, payload)) break;
      continue;
    }
    if (!j2534rpc::WriteFrame(*stream, f->Type, f->ID, f->Payload)) break;
  }
  (void)stream->Close();
  (void)ended->Wait(kOtherDirectionWait);
  record::Note(r, "vantrel", "el programa de fábrica cerró el escáner virtual");
}

}  // namespace vantrel::tech
