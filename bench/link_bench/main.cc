// link_bench: what the link stack costs, each measurement side by side with
// its baseline in one run (rounds alternate between the two and the best
// round of each counts). Prints "name value unit" lines and ends with three
// ratios:
//   securechan_vs_raw_gcm_ratio  seal+open throughput of 32 KiB records
//                                through the secure channel / raw AES-256-GCM
//                                of the same library (1 = no overhead)
//   mux_vs_raw_tcp_ratio         bulk throughput of one mux stream over the
//                                resilient link over the secure channel
//                                through the relay / raw TCP through the same
//                                relay (1 = as fast)
//   roundtrip_vs_raw_tcp_ratio   round trip of a 64-byte message over the
//                                same stack / over raw TCP through the same
//                                relay (1 = as fast; above 1 is slower)
// The relay is the vantrel-relay server, run in this process on loopback
// unless --relay HOST:PORT names a running one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "mux/mux.h"
#include "net/tcp.h"
#include "relay/relay.h"
#include "resilient/relay_redialer.h"
#include "resilient/resilient.h"
#include "securechan/identity.h"
#include "securechan/securechan.h"
#include "server.h"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

struct Config {
  size_t sealRecords = 4000;      // per round, 32 KiB each
  size_t bulkBytes = 256u << 20;  // per round
  int roundTrips = 2000;          // per round
  int rounds = 3;
  std::string relay;  // empty: run one in-process
};

[[noreturn]] void Die(std::string_view what, const base::Error& e) {
  std::fprintf(stderr, "link_bench: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               e.Text().c_str());
  std::exit(1);
}

template <typename T>
T Must(base::Result<T> r, std::string_view what) {
  if (!r) Die(what, r.error());
  return std::move(*r);
}

void Must(base::Status s, std::string_view what) {
  if (!s) Die(what, s.error());
}

void Progress(std::string_view what) {
  std::fprintf(stderr, "link_bench: %.*s\n", static_cast<int>(what.size()), what.data());
}

void Line(std::string_view name, double value, std::string_view unit) {
  std::printf("%.*s %.3f %.*s\n", static_cast<int>(name.size()), name.data(), value,
              static_cast<int>(unit.size()), unit.data());
  std::fflush(stdout);
}

double MBps(size_t bytes, Seconds t) { return static_cast<double>(bytes) / 1e6 / t.count(); }

// A stream over a growing buffer: writes append, reads consume.
class Loopback final : public base::Stream {
 public:
  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    if (pos_ == data_.size()) return base::Fail(base::ErrEOF);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    if (pos_ == data_.size()) {
      data_.clear();
      pos_ = 0;
    }
    return n;
  }
  base::Result<size_t> Write(base::ByteSpan buf) override {
    data_.insert(data_.end(), buf.begin(), buf.end());
    return buf.size();
  }
  base::Status Close() override { return {}; }

 private:
  base::Bytes data_;
  size_t pos_ = 0;
};

// ---- (a) records ---------------------------------------------------------

Seconds SecureChanRound(const Config& cfg, const base::Bytes& key, const base::Bytes& payload) {
  auto pipe = std::make_shared<Loopback>();
  auto w = Must(securechan::Conn::WithKeys(pipe, key, key), "securechan");
  auto r = Must(securechan::Conn::WithKeys(pipe, key, key), "securechan");
  base::Bytes buf(payload.size());
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < cfg.sealRecords; ++i) {
    Must(base::WriteAll(*w, payload), "seal");
    Must(base::ReadFull(*r, buf), "open");
  }
  return std::chrono::steady_clock::now() - start;
}

Seconds RawGcmRound(const Config& cfg, const base::Bytes& key, const base::Bytes& payload) {
  auto seal = Must(crypto::Aes256Gcm::New(key), "gcm");
  auto open = Must(crypto::Aes256Gcm::New(key), "gcm");
  base::Bytes sealed, plain;
  sealed.reserve(payload.size() + 16);
  plain.reserve(payload.size());
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < cfg.sealRecords; ++i) {
    auto nonce = securechan::detail::NonceFor(i);
    sealed.clear();
    plain.clear();
    Must(seal.SealTo(nonce, payload, {}, sealed), "seal");
    Must(open.OpenTo(nonce, sealed, {}, plain), "open");
  }
  return std::chrono::steady_clock::now() - start;
}

// ---- the relay and the two kinds of pair -------------------------------

std::atomic<int> g_room{0};
std::string NextRoom() { return "bench-" + std::to_string(g_room.fetch_add(1)); }

struct RawPair {
  net::TcpConnPtr i, r;
};

RawPair JoinRaw(const std::string& relay) {
  std::string room = NextRoom();
  RawPair p;
  auto join = [&](char role) {
    auto c = Must(net::DialTimeout(relay, 10s), "dial relay");
    (void)c->SetNoDelay(true);
    Must(relay::Join(*c, room, role), "join");
    return c;
  };
  std::thread t([&] { p.r = join('R'); });
  p.i = join('I');
  t.join();
  return p;
}

struct StackSide {
  resilient::ConnPtr conn;
  mux::SessionPtr sess;
};

struct StackPair {
  StackSide i, r;
  mux::StreamPtr si, sr;  // the stream as opened by I and accepted by R
  void Close() {
    i.sess->Close();
    r.sess->Close();
    (void)i.conn->Close();
    (void)r.conn->Close();
  }
};

StackPair JoinStack(const std::string& relay, const securechan::Identity& tech,
                    const securechan::Identity& shop) {
  std::string room = NextRoom();
  auto bytes = [](auto& a) { return base::Bytes(a.begin(), a.end()); };
  auto side = [&](char role, const securechan::Identity& me, const securechan::Identity& peer) {
    resilient::Options o;
    o.Redial = resilient::RelayRedialer(relay, room, role, {bytes(me.private_key), bytes(peer.public_key)});
    StackSide s;
    s.conn = Must(resilient::Conn::New(base::Context::Background(), std::move(o)), "resilient");
    s.sess = mux::Session::New(s.conn, role == 'I');
    return s;
  };
  StackPair p{side('I', tech, shop), side('R', shop, tech), nullptr, nullptr};
  p.si = Must(p.i.sess->Open("bench"), "open stream");
  p.sr = Must(p.r.sess->Accept(), "accept stream");
  // The first round trip also waits out the handshakes.
  Must(p.i.sess->Ping(), "ping");
  return p;
}

// Sends `bytes` from `from` to `to`; the time until the last byte arrived.
Seconds Bulk(base::Stream& from, base::Stream& to, size_t bytes) {
  base::Bytes chunk(256 * 1024, 0xa5);
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < bytes;) {
      size_t n = std::min(chunk.size(), bytes - sent);
      Must(base::WriteAll(from, base::ByteSpan(chunk.data(), n)), "bulk write");
      sent += n;
    }
  });
  base::Bytes buf(256 * 1024);
  for (size_t got = 0; got < bytes;) got += Must(to.Read(buf), "bulk read");
  auto took = std::chrono::steady_clock::now() - start;
  writer.join();
  return took;
}

// The mean round trip of a 64-byte message echoed by the other side.
Seconds RoundTrips(base::Stream& near, base::Stream& far, int n) {
  std::thread echo([&] {
    std::uint8_t buf[64];
    for (int k = 0; k < n; ++k) {
      Must(base::ReadFull(far, buf), "echo read");
      Must(base::WriteAll(far, buf), "echo write");
    }
  });
  std::uint8_t msg[64] = {1, 2, 3};
  std::uint8_t back[64];
  auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < n; ++k) {
    Must(base::WriteAll(near, msg), "write");
    Must(base::ReadFull(near, back), "read");
  }
  Seconds took = std::chrono::steady_clock::now() - start;
  echo.join();
  return took / n;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--quick") {
      cfg.sealRecords = 200;
      cfg.bulkBytes = 8u << 20;
      cfg.roundTrips = 100;
      cfg.rounds = 1;
    } else if (a == "--relay" && i + 1 < argc) {
      cfg.relay = argv[++i];
    } else {
      std::fprintf(stderr, "usage: link_bench [--quick] [--relay HOST:PORT]\n");
      return 2;
    }
  }

  Progress("seal and open of 32 KiB records");
  base::Bytes key(32, 0x3c);
  base::Bytes payload = Must(crypto::Random(32 * 1024), "random");
  Seconds bestSC = Seconds::max(), bestGCM = Seconds::max();
  for (int k = 0; k < cfg.rounds; ++k) {
    bestGCM = std::min(bestGCM, RawGcmRound(cfg, key, payload));
    bestSC = std::min(bestSC, SecureChanRound(cfg, key, payload));
  }
  double scRate = MBps(cfg.sealRecords * payload.size(), bestSC);
  double gcmRate = MBps(cfg.sealRecords * payload.size(), bestGCM);
  Line("securechan_seal_open", scRate, "MB/s");
  Line("raw_gcm_seal_open", gcmRate, "MB/s");

  std::unique_ptr<relaysrv::Server> srv;
  if (cfg.relay.empty()) {
    relaysrv::Options ro;
    ro.tcp_addr = "127.0.0.1:0";
    ro.wait_timeout = 10s;
    srv = Must(relaysrv::Server::Start(ro), "relay");
    cfg.relay = srv->TcpAddr();
  }
  auto tech = Must(securechan::GenerateIdentity(), "identity");
  auto shop = Must(securechan::GenerateIdentity(), "identity");

  Progress("bulk transfer through the relay");
  Seconds bestRaw = Seconds::max(), bestMux = Seconds::max();
  for (int k = 0; k < cfg.rounds; ++k) {
    {
      RawPair p = JoinRaw(cfg.relay);
      bestRaw = std::min(bestRaw, Bulk(*p.i, *p.r, cfg.bulkBytes));
      (void)p.i->Close();
      (void)p.r->Close();
    }
    {
      StackPair p = JoinStack(cfg.relay, tech, shop);
      bestMux = std::min(bestMux, Bulk(*p.si, *p.sr, cfg.bulkBytes));
      p.Close();
    }
  }
  double rawRate = MBps(cfg.bulkBytes, bestRaw);
  double muxRate = MBps(cfg.bulkBytes, bestMux);
  Line("mux_stream_bulk", muxRate, "MB/s");
  Line("raw_tcp_relay_bulk", rawRate, "MB/s");

  Progress("64-byte round trips through the relay");
  Seconds rawRtt = Seconds::max(), muxRtt = Seconds::max();
  for (int k = 0; k < cfg.rounds; ++k) {
    {
      RawPair p = JoinRaw(cfg.relay);
      rawRtt = std::min(rawRtt, RoundTrips(*p.i, *p.r, cfg.roundTrips));
      (void)p.i->Close();
      (void)p.r->Close();
    }
    {
      StackPair p = JoinStack(cfg.relay, tech, shop);
      muxRtt = std::min(muxRtt, RoundTrips(*p.si, *p.sr, cfg.roundTrips));
      p.Close();
    }
  }
  Line("mux_roundtrip", muxRtt.count() * 1e6, "us");
  Line("raw_tcp_relay_roundtrip", rawRtt.count() * 1e6, "us");
  if (srv) srv->Stop();

  Line("securechan_vs_raw_gcm_ratio", scRate / gcmRate, "ratio");
  Line("mux_vs_raw_tcp_ratio", muxRate / rawRate, "ratio");
  Line("roundtrip_vs_raw_tcp_ratio", muxRtt / rawRtt, "ratio");
  return 0;
}
