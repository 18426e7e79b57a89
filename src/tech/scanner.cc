/*
 * Runs one local TCP listener and matches each library connection it accepts with the technician
 * connection that is current at that moment. Ensure prepares the key, binds the port and starts
 * the accept loop; the loop gives each socket its own task, which refuses it or bridges it. Later
 * Ensure calls reuse the listener, so it is not tied to one technician connection. The key,
 * listener, address and closing flag share mu_, which is released while the port is bound.
 */
#include "tech/scanner.h"

#include <filesystem>

#include "base/codec.h"
#include "base/file.h"
#include "crypto/crypto.h"
#include "tech/bridge.h"
#include "tech/conn.h"

namespace vantrel::tech {

namespace {
constexpr std::string_view kNoObd = "Conéctate a un taller en Vantrel (OBD compartido) primero.";
}  // namespace

virtualScanner::virtualScanner(host::Engine& engine, std::string addr,
                               std::function<std::shared_ptr<techConn>()> current)
    : engine_(engine), wantAddr_(std::move(addr)), current_(std::move(current)) {}

// The tasks use this object through a raw pointer, so they must end before its members go.
virtualScanner::~virtualScanner() { tasks_.StopAll(); }

// The lock is held through the file write, so two callers cannot write different keys. key_ is set
// last: after a failure it stays empty and the next call starts over.
base::Result<std::string> virtualScanner::Key() {
  base::MutexLock lk(mu_);
  if (!key_.empty()) return key_;
  std::uint8_t raw[32];
  if (auto st = crypto::RandomBytes(raw); !st) return base::Fail(st.error());
  std::string key = base::HexEncode(raw);
  const std::string& dir = engine_.DataDir();
  if (auto st = base::MakeDirs(dir); !st) return base::Fail(st.error());
  // Whole or not at all: the library reads the file on every open.
  if (auto st = base::AtomicWriteFile(std::filesystem::path(dir) / "j2534.key", key + "\n", 0600); !st) {
    return base::Fail(st.error());
  }
  key_ = key;
  return key;
}

base::Result<std::string> virtualScanner::Ensure() {
  {
    base::MutexLock lk(mu_);
    if (ln_) return addr_;
  }
  // Key locks mu_ itself, so it is called with the lock free.
  if (auto key = Key(); !key) {
    return base::Failf("No se pudo preparar el escáner virtual: {}", key.error());
  }
  auto made = net::Listen(wantAddr_);
  if (!made) {
    engine_.Logf("vantrel: virtual scanner: {}", made.error());
    return base::Failf(
        "Otro programa está usando el puerto del escáner virtual ({}). Ciérralo y vuelve a conectar.",
        wantAddr_);
  }
  std::shared_ptr<net::TcpListener> ln = std::move(*made);
  std::string addr = ln->Addr();
  {
    base::MutexLock lk(mu_);
    if (ln_) {
      // Another connection opened it meanwhile.
      ln->Close();
      return addr_;
    }
    if (closing_) {
      ln->Close();
      return base::Failf("No se pudo preparar el escáner virtual: {}", "Vantrel se está cerrando.");
    }
    ln_ = ln;
    addr_ = addr;
  }
  if (auto st = tasks_.Start([this, ln] { acceptDrivers(ln); },
                             [w = std::weak_ptr(ln)] {
                               if (auto l = w.lock()) l->Close();
                             });
      !st) {
    // Without its accept loop the listener is of no use: the next "obd"
    // connection tries again.
    ln->Close();
    base::MutexLock lk(mu_);
    if (ln_ == ln) {
      ln_.reset();
      addr_.clear();
    }
    return base::Failf("No se pudo preparar el escáner virtual: {}", st.error());
  }
  return addr;
}

void virtualScanner::CloseListener() {
  std::shared_ptr<net::TcpListener> ln;
  {
    // Ensure publishes under this same lock, so either it sees the flag and closes its new
    // listener, or that listener is found here.
    base::MutexLock lk(mu_);
    closing_ = true;
    ln = ln_;
  }
  if (ln) ln->Close();
}

void virtualScanner::StopTasks() { tasks_.StopAll(); }

void virtualScanner::acceptDrivers(std::shared_ptr<net::TcpListener> ln) {
  for (;;) {
    auto got = ln->Accept();
    if (!got) return;
    net::TcpConnPtr c = *got;
    (void)c->SetNoDelay(true);
    if (!tasks_.Start([this, c] { routeDriver(c); }, [c] { (void)c->Close(); })) (void)c->Close();
  }
}

void virtualScanner::routeDriver(net::TcpConnPtr c) {
  // This pointer keeps the connection alive while bridgeDriver works on a plain reference.
  std::shared_ptr<techConn> tc = current_();
  // A connection that ended or failed stays in its slot for the page; for
  // the library it is no connection at all.
  std::string status = tc ? tc->statusNow() : "";
  if (!tc || tc->mode != "obd" || status == "error" || status == "ended") {
    rejectDriver(*c, kNoObd);
    return;
  }
  auto key = Key();
  bridgeDriver(*tc, std::move(c), key ? *key : std::string());
}

}  // namespace vantrel::tech
