// vantrel-link: a self-test of the link for operators and tests. Joins a
// relay room, runs the secure channel with the pinned peer key, the
// resilient link and the stream multiplexer, and joins one stream to
// standard input and output, like netcat: the "I" side opens a stream of
// the service, the "R" side accepts it. Drops and round-trip times go to
// standard error.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "mux/mux.h"
#include "resilient/relay_redialer.h"
#include "resilient/resilient.h"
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
    "output. The program ends once both directions have ended.\n"
    "\n"
    "keygen writes a new private key to KEYFILE (which must not exist yet) and prints its\n"
    "public key.\n";

std::atomic<bool> g_signalled{false};
extern "C" void OnSignal(int) { g_signalled = true; }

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

// The outcome of the stream's two directions.
struct Transfer {
  std::atomic<bool> done{false};
  std::atomic<int> code{0};
  std::string err;  // set before done
};

int Link(const LinkArgs& a) {
  auto key = LoadKey(a.keyFile);
  if (!key) return Usage(key.error().Text());
  auto peer = securechan::DecodePublicKey(a.peer);
  if (!peer) return Usage(peer.error().Text());
  const char role = a.role[0];
  const bool initiator = role == 'I';
  base::Logf("vantrel-link: this side's public key is {}",
             securechan::EncodeKey(std::span<const std::uint8_t>(key->data() + 32, 32)));

  securechan::Config cfg{base::Bytes(key->begin(), key->end()), base::Bytes(peer->begin(), peer->end())};
  auto redial = resilient::RelayRedialer(a.relay, a.room, role, std::move(cfg));
  auto ctx = base::Context::WithCancel(base::Context::Background());
  resilient::Options opts;
  // Failed redials are retried by the link; say why, so that a wrong key or
  // a busy room shows.
  opts.Redial = [redial](const base::ContextPtr& c) -> base::Result<base::StreamPtr> {
    auto r = redial(c);
    if (!r && !c->IsDone()) base::Logf("vantrel-link: redial: {}", r.error());
    return r;
  };
  auto conn = resilient::Conn::New(ctx, std::move(opts));
  if (!conn) {
    base::Logf("vantrel-link: {}", conn.error());
    return 1;
  }
  auto sess = mux::Session::New(*conn, initiator);

  Transfer t;
  std::thread worker([&] {
    auto finish = [&](int code, std::string err) {
      t.err = std::move(err);
      t.code = code;
      t.done = true;
    };
    mux::StreamPtr s;
    if (initiator) {
      auto o = sess->Open(a.service);
      if (!o) return finish(1, o.error().Text());
      s = *o;
    } else {
      for (;;) {
        auto acc = sess->Accept();
        if (!acc) return finish(1, acc.error().Text());
        if ((*acc)->Service() == a.service) {
          s = *acc;
          break;
        }
        base::Logf("vantrel-link: refused a stream of service {:?}", (*acc)->Service());
        (void)(*acc)->Close();
      }
    }
    base::Logf("vantrel-link: stream {:?} open", a.service);
    base::Status up;
    std::thread upTask([&] {
      auto in = linktool::StdinStream();
      auto n = base::Copy(*s, *in);
      if (!n) {
        up = base::Fail(n.error());
        (void)s->Close();
        return;
      }
      up = s->CloseWrite();
    });
    auto out = linktool::StdoutStream();
    auto down = base::Copy(*out, *s);
    if (!down) {
      // The peer is gone or reset the stream: stop sending too.
      (void)s->Close();
      upTask.detach();
      return finish(1, down.error().Text());
    }
    upTask.join();
    if (!up) return finish(1, up.error().Text());
    (void)s->Close();
    finish(0, "");
  });
  worker.detach();

  // Pings every 2 seconds, on a task of their own: a ping may wait 5 s.
  std::atomic<bool> stopPings{false};
  std::thread pinger([&] {
    bool linked = false;
    while (!stopPings) {
      auto rtt = sess->Ping();
      if (rtt) {
        double ms = std::chrono::duration<double, std::milli>(*rtt).count();
        if (linked) {
          base::Logf("vantrel-link: rtt {:.1f} ms", ms);
        } else {
          base::Logf("vantrel-link: linked, rtt {:.1f} ms", ms);
        }
        linked = true;
      } else if (base::Is(rtt.error(), mux::ErrClosed)) {
        return;
      }
      for (int i = 0; i < 20 && !stopPings; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  std::uint64_t drops = 0;
  int code = 0;
  for (;;) {
    std::this_thread::sleep_for(50ms);
    if (auto [n, when] = (*conn)->Drops(); n != drops) {
      drops = n;
      base::Logf("vantrel-link: link dropped ({} so far), redialling", drops);
    }
    if (g_signalled) {
      base::Logf("vantrel-link: interrupted");
      code = 130;
      break;
    }
    if (t.done) {
      code = t.code;
      if (code != 0) {
        base::Logf("vantrel-link: {}", t.err);
        break;
      }
      // Make sure the last bytes and the end of the stream reached the
      // peer, and give our acknowledgement of its end a moment to leave.
      if (!(*conn)->WaitAcknowledged(10s))
        base::Logf("vantrel-link: the peer did not acknowledge the last bytes");
      std::this_thread::sleep_for(200ms);
      break;
    }
  }
  stopPings = true;
  sess->Close();
  (void)(*conn)->Close();
  pinger.join();
  std::fflush(stdout);
  base::Logf("vantrel-link: done ({} drops)", drops);
  // The task reading standard input may still be blocked in it.
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  linktool::BinaryStdio();
  std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "-h" || first == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (first == "keygen") {
    if (argc != 3) return Usage("keygen takes one KEYFILE");
    return Keygen(argv[2]);
  }
  LinkArgs a;
  for (int i = 1; i < argc; ++i) {
    std::string_view opt = argv[i];
    if (i + 1 >= argc) return Usage(fmt::format("{} needs a value", opt));
    std::string v = argv[++i];
    if (opt == "--relay") {
      a.relay = v;
    } else if (opt == "--room") {
      a.room = v;
    } else if (opt == "--role") {
      a.role = v;
    } else if (opt == "--key") {
      a.keyFile = v;
    } else if (opt == "--peer") {
      a.peer = v;
    } else if (opt == "--service") {
      a.service = v;
    } else {
      return Usage(fmt::format("unknown option {}", opt));
    }
  }
  if (a.relay.empty() || a.room.empty() || a.keyFile.empty() || a.peer.empty() || a.role.empty()) {
    return Usage("--relay, --room, --role, --key and --peer are needed");
  }
  if (a.role != "I" && a.role != "R") return Usage("--role must be I or R");
  if (a.room.size() > 64) return Usage("--room must be 1 to 64 bytes");
  if (a.service.empty() || a.service.size() > 64) return Usage("--service must be 1 to 64 bytes");
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  return Link(a);
}
