// vantrel-link: a self-test of the link for operators and tests. Joins a
// relay room, runs the secure channel with the pinned peer key, the
// resilient link and the stream multiplexer, and joins one stream to
// standard input and output, like netcat: the "I" side opens a stream of
// the service, the "R" side accepts it. Drops and round-trip times go to
// standard error. Like the engine it gives the link up after 60 s without
// an answered ping.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/flags.h"
#include "base/log.h"
#include "link/link.h"
#include "mux/mux.h"
#include "securechan/identity.h"
#include "stdio.h"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: vantrel-link --relay ADDR --room ROOM --role I|R --key KEYFILE --peer HEX [--service NAME]\n"
    "       vantrel-link keygen KEYFILE\n"
    "\n"
    "Joins ROOM at the relay (\"host:port\" for raw TCP rooms, a ws:// or wss:// URL for\n"
    "WebSocket rooms), proves this side's identity (the private key in KEYFILE) and accepts\n"
    "only the peer whose public key is HEX. The I side opens one stream of the service\n"
    "(default \"echo\"), the R side accepts it; the stream is joined to standard input and\n"
    "output. The program ends once both directions have ended, or after 60 s without an\n"
    "answered ping.\n"
    "\n"
    "keygen writes a new private key to KEYFILE (which must not exist yet) and prints its\n"
    "public key.\n";

int Usage(std::string_view why) {
  std::fprintf(stderr, "vantrel-link: %.*s\n%s", static_cast<int>(why.size()), why.data(), kUsage);
  return 2;
}

std::string_view Trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

int Keygen(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::fprintf(stderr, "vantrel-link: %s already exists; remove it first to make a new key\n",
                 path.c_str());
    return 1;
  }
  auto id = securechan::GenerateIdentity();
  if (!id) {
    std::fprintf(stderr, "vantrel-link: %s\n", id.error().Text().c_str());
    return 1;
  }
  if (auto w = base::AtomicWriteFile(path, securechan::EncodeKey(id->private_key) + "\n", 0600); !w) {
    std::fprintf(stderr, "vantrel-link: %s\n", w.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", securechan::EncodeKey(id->public_key).c_str());
  return 0;
}

base::Result<securechan::PrivateKey> LoadKey(const std::string& path) {
  auto text = base::ReadTextFile(path, 4096);
  if (!text) return base::Failf("key file {}: {}", path, text.error());
  return securechan::DecodePrivateKey(Trim(*text));
}

struct LinkArgs {
  std::string relay, room, role, keyFile, peer;
  std::string service = "echo";
};

// Joins one stream of the link to standard input and output: the "I" side
// opens it, the "R" side accepts it. A task of its own copies standard input
// into the stream while the transfer task copies the stream to standard
// output; the transfer task waits for it. Done is raised once both
// directions have ended (or one failed); Code and Error tell how.
class Transfer {
 public:
  Transfer(link::Link& l, std::string service, bool initiator)
      : link_(l), service_(std::move(service)), initiator_(initiator) {}
  ~Transfer() { Stop(); }

  base::Status Start() {
    try {
      task_ = std::jthread([this] { run(); });
    } catch (const std::system_error& e) {
      return base::Failf("cannot start a task: {}", e.what());
    }
    return {};
  }
  base::Signal& Done() { return done_; }
  int Code() const {
    std::lock_guard lk(mu_);
    return code_;
  }
  std::string Error() const {
    std::lock_guard lk(mu_);
    return err_;
  }
  // Ends a transfer still running (its stream ends with the link; this ends
  // a wait for standard input) and waits for its tasks, except a read of
  // standard input that the system could not end (Stuck).
  void Stop() {
    if (!in_->Close()) stuck_ = true;
    if (task_.joinable()) task_.join();
    if (!stuck_ && up_.joinable()) up_.join();
  }
  // A task is still blocked reading standard input: only the end of the
  // process ends it, so the Transfer must not be destroyed before.
  bool Stuck() const { return stuck_; }

 private:
  void finish(int code, std::string err) {
    {
      std::lock_guard lk(mu_);
      code_ = code;
      err_ = std::move(err);
    }
    done_.Fire();
  }

  void run() {
    mux::StreamPtr s;
    if (initiator_) {
      auto o = link_.Open(service_);
      if (!o) return finish(1, o.error().Text());
      s = *o;
    } else {
      for (;;) {
        auto acc = link_.Accept();
        if (!acc) return finish(1, acc.error().Text());
        if ((*acc)->Service() == service_) {
          s = *acc;
          break;
        }
        base::Logf("vantrel-link: refused a stream of service {:?}", (*acc)->Service());
        (void)(*acc)->Close();
      }
    }
    base::Logf("vantrel-link: stream {:?} open", service_);
    try {
      up_ = std::jthread([this, s] {
        auto n = base::Copy(*s, *in_);
        if (!n) {
          up_status_ = base::Fail(n.error());
          (void)s->Close();
          return;
        }
        up_status_ = s->CloseWrite();
      });
    } catch (const std::system_error& e) {
      (void)s->Close();
      return finish(1, fmt::format("cannot start a task: {}", e.what()));
    }
    base::Status down;
    if (auto n = base::Copy(*out_, *s); !n) {
      // The peer is gone or reset the stream: stop sending too.
      down = base::Fail(n.error());
      (void)s->Close();
      if (!in_->Close()) {
        stuck_ = true;
        return finish(1, down.error().Text());
      }
    }
    up_.join();
    base::Status up = up_status_;
    (void)s->Close();
    if (!down) return finish(1, down.error().Text());
    if (!up) return finish(1, up.error().Text());
    finish(0, "");
  }

  link::Link& link_;
  const std::string service_;
  const bool initiator_;
  const base::StreamPtr in_ = linktool::StdinStream();
  const base::StreamPtr out_ = linktool::StdoutStream();
  base::Signal done_;
  mutable std::mutex mu_;
  int code_ = 0;
  std::string err_;
  std::atomic<bool> stuck_{false};
  // Copies standard input into the stream; started and joined by the
  // transfer task (or, when Stuck, left to the end of the process).
  std::jthread up_;
  base::Status up_status_;  // written by up_ before it ends
  std::jthread task_;
};

int Link(const LinkArgs& a, linktool::Interrupts& interrupts) {
  auto key = LoadKey(a.keyFile);
  if (!key) return Usage(key.error().Text());
  auto peer = securechan::DecodePublicKey(a.peer);
  if (!peer) return Usage(peer.error().Text());
  const char role = a.role[0];
  base::Logf("vantrel-link: this side's public key is {}",
             securechan::EncodeKey(std::span<const std::uint8_t>(key->data() + 32, 32)));

  link::Config cfg{.Role = role,
                   .RelayAddr = a.relay,
                   .Room = a.room,
                   .PrivateKey = base::Bytes(key->begin(), key->end()),
                   .PeerKey = base::Bytes(peer->begin(), peer->end())};
  // Failed redials are retried by the link; say why, so that a wrong key or
  // a busy room shows.
  cfg.OnRedialError = [](const base::Error& e) { base::Logf("vantrel-link: redial: {}", e); };
  cfg.OnPing = [linked = false](base::Duration rtt) mutable {
    double ms = std::chrono::duration<double, std::milli>(rtt).count();
    if (linked) {
      base::Logf("vantrel-link: rtt {:.1f} ms", ms);
    } else {
      base::Logf("vantrel-link: linked, rtt {:.1f} ms", ms);
    }
    linked = true;
  };
  auto l = link::Link::New(base::Context::Background(), std::move(cfg));
  if (!l) {
    base::Logf("vantrel-link: {}", l.error());
    return 1;
  }
  link::Link& lk = **l;
  Transfer t(lk, a.service, role == 'I');
  if (auto st = t.Start(); !st) {
    base::Logf("vantrel-link: {}", st.error());
    return 1;
  }

  int code = 0;
  for (bool over = false; !over;) {
    switch (base::WaitAny({&interrupts.Fired(), &t.Done(), &lk.Done(), &lk.DropNotice()})) {
      case 0:
        base::Logf("vantrel-link: interrupted");
        code = 130;
        over = true;
        break;
      case 1:
        code = t.Code();
        over = true;
        if (code != 0) {
          base::Logf("vantrel-link: {}", t.Error());
          break;
        }
        // Make sure the last bytes and the end of the stream reached the
        // peer, and that the peer heard that its own bytes arrived.
        if (!lk.WaitAcknowledged(10s))
          base::Logf("vantrel-link: the peer did not acknowledge the last bytes");
        break;
      case 2:
        base::Logf("vantrel-link: link ended: {}", lk.Err() ? "closed" : lk.Err().error().Text());
        code = 1;
        over = true;
        break;
      case 3:
        base::Logf("vantrel-link: link dropped ({} so far), redialling", lk.Drops().first);
        break;
    }
  }
  auto drops = lk.Drops().first;
  lk.Close();
  t.Stop();
  std::fflush(stdout);
  base::Logf("vantrel-link: done ({} drops)", drops);
  if (t.Stuck()) {
    // A read of standard input that the system could not end still runs
    // on the transfer: end the process before anything it uses goes away.
    std::fflush(stderr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  linktool::BinaryStdio();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "keygen") {
    if (args.size() != 2) return Usage("keygen takes one KEYFILE");
    return Keygen(args[1]);
  }
  LinkArgs a;
  base::FlagSet fs("vantrel-link");
  fs.SetUsage(kUsage);
  fs.NoArguments();
  fs.String("relay", &a.relay);
  fs.String("room", &a.room);
  fs.String("role", &a.role);
  fs.String("key", &a.keyFile);
  fs.String("peer", &a.peer);
  fs.String("service", &a.service);
  if (auto status = fs.ParseCommandLine(args)) return *status;
  if (a.relay.empty() || a.room.empty() || a.keyFile.empty() || a.peer.empty() || a.role.empty()) {
    return Usage("--relay, --room, --role, --key and --peer are needed");
  }
  if (a.role != "I" && a.role != "R") return Usage("--role must be I or R");
  if (a.room.size() > 64) return Usage("--room must be 1 to 64 bytes");
  if (a.service.empty() || a.service.size() > 64) return Usage("--service must be 1 to 64 bytes");
  // Before any thread starts: the signals are taken by a thread of its own.
  auto interrupts = linktool::Interrupts::Watch();
  if (!interrupts) {
    std::fprintf(stderr, "vantrel-link: %s\n", interrupts.error().Text().c_str());
    return 1;
  }
  return Link(a, **interrupts);
}
