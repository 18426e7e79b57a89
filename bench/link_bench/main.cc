// link_bench: what the link stack costs, each measurement side by side with
// its baseline in one run: each round runs both, which one first
// alternating. The rates printed are those of the best rounds; the
// throughput ratios are the medians of the rounds' own ratios (a slow spell
// of a shared machine then hits both sides of a ratio alike). Prints
// "name value unit" lines and ends with three ratios (round trips: the
// medians of the best rounds):
//   securechan_vs_raw_gcm_ratio  seal+open throughput of 32 KiB records
//                                through the secure channel / raw AES-256-GCM
//                                of the same library (1 = no overhead)
//   mux_vs_raw_tcp_ratio         bulk throughput of one mux stream over the
//                                resilient link over the secure channel
//                                through the relay / raw TCP through the same
//                                relay (1 = as fast)
//   roundtrip_vs_raw_tcp_ratio   median round trip of a 64-byte message over
//                                the same stack / over raw TCP through the
//                                same relay (1 = as fast; above 1 is slower)
// Before them, two vantrel-link programs (the "I" and the "R" side, next to
// this program or named by --link-tool) are joined through the relay:
//   process_roundtrip_p50/_p99   64-byte round trips between them (this
//                                program echoes what the R side prints)
//   idle_voluntary_switches_per_s, idle_involuntary_switches_per_s
//                                context switches per second of the busier
//                                of the two while the link is idle, summed
//                                over its threads: a thread that blocked and
//                                was woken again, and one preempted
//   idle_wakeups_per_s           the sum of the two
// And a vantrel-relay program (next to this one or named by --relay-tool)
// carries raw TCP bulk transfers of one room alone and of 50 rooms at once:
//   relay_rooms_1_bulk, relay_rooms_50_bulk   bytes of all rooms per second
//   relay_rooms_50_relay_cpu     the relay's CPU time per second meanwhile
//                                (cores kept busy)
//   relay_cores                  the cores of this machine
//   relay_rooms_50_vs_1_ratio    50 rooms / one room (a relay that spreads
//                                its rooms over the cores reaches above 1)
// The relay of the other figures is the vantrel-relay server, run in this
// process on loopback unless --relay HOST:PORT names a running one.
// --only PART (seal, bulk, roundtrip, process or rooms; may be repeated)
// runs those parts alone, --rounds N sets the rounds of each (7 by default;
// the records part runs nine times as many of its short rounds).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/file.h"
#include "base/flags.h"
#include "mux/mux.h"
#include "net/tcp.h"
#include "procs.h"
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
  size_t sealRecords = 1000;      // per round, 32 KiB each
  size_t bulkBytes = 256u << 20;  // per round
  int roundTrips = 2000;          // per round
  // The best round of each counts: on a shared machine three rounds left
  // the bulk ratio anywhere between 0.58 and 0.92 from one run to the next.
  int rounds = 7;
  // Records rounds are short (1000 records, about 15 ms each way), so that
  // the two sides of a round see the same machine; many of them.
  int sealRounds = 61;
  int processRoundTrips = 2000;
  Seconds idleFor = Seconds(10);
  size_t roomBytes = 32u << 20;  // per room of the 50, per round
  std::string relay;             // empty: run one in-process
  std::string linkTool;          // the vantrel-link program
  std::string relayTool;         // the vantrel-relay program
  std::string relayLoops;        // its --loops; empty: its default
  // --only: the parts to run (seal, bulk, roundtrip, process, rooms);
  // empty: all of them.
  std::vector<std::string> only;
  bool Runs(std::string_view part) const {
    return only.empty() || std::find(only.begin(), only.end(), part) != only.end();
  }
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

// Round trips of one round: their mean and their percentiles.
struct Trips {
  Seconds mean = Seconds::max(), p50 = Seconds::max(), p99 = Seconds::max();
};

Trips Summarise(std::vector<Seconds> each) {
  Trips t;
  if (each.empty()) return t;
  Seconds sum{};
  for (auto d : each) sum += d;
  std::sort(each.begin(), each.end());
  t.mean = sum / static_cast<double>(each.size());
  t.p50 = each[each.size() / 2];
  t.p99 = each[std::min(each.size() - 1, each.size() * 99 / 100)];
  return t;
}

// Keeps the round with the best median.
// The median of per-round ratios (baseline time / our time of the same
// round): a slow spell of a shared machine hits both halves of a round
// alike and cancels out, where the ratio of two best rounds taken at
// different moments does not.
double MedianRatio(std::vector<double> r) {
  if (r.empty()) return 0;
  std::sort(r.begin(), r.end());
  size_t n = r.size();
  return n % 2 ? r[n / 2] : (r[n / 2 - 1] + r[n / 2]) / 2;
}

void KeepBest(Trips& best, const Trips& t) {
  if (t.p50 < best.p50) best = t;
}

// Round trips of a 64-byte message echoed by the other side.
Trips RoundTrips(base::Stream& near, base::Stream& far, int n) {
  std::thread echo([&] {
    std::uint8_t buf[64];
    for (int k = 0; k < n; ++k) {
      Must(base::ReadFull(far, buf), "echo read");
      Must(base::WriteAll(far, buf), "echo write");
    }
  });
  std::uint8_t msg[64] = {1, 2, 3};
  std::uint8_t back[64];
  std::vector<Seconds> each;
  each.reserve(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    auto start = std::chrono::steady_clock::now();
    Must(base::WriteAll(near, msg), "write");
    Must(base::ReadFull(near, back), "read");
    each.push_back(std::chrono::steady_clock::now() - start);
  }
  echo.join();
  return Summarise(std::move(each));
}

// ---- two vantrel-link programs -------------------------------------------

struct ProcessFigures {
  Trips trips;
  double idleVoluntary = 0, idleInvoluntary = 0;  // per second, the busier side
};

ProcessFigures LinkPrograms(const Config& cfg) {
  namespace fs = std::filesystem;
  fs::path dir =
      fs::temp_directory_path() /
      ("link_bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  auto tech = Must(securechan::GenerateIdentity(), "identity");
  auto shop = Must(securechan::GenerateIdentity(), "identity");
  Must(base::AtomicWriteFile(dir / "tech.key", securechan::EncodeKey(tech.private_key) + "\n"), "key file");
  Must(base::AtomicWriteFile(dir / "shop.key", securechan::EncodeKey(shop.private_key) + "\n"), "key file");
  std::string room = NextRoom();
  auto side = [&](const char* role, const char* key, const std::string& peer) {
    return Must(bench::Child::Start({cfg.linkTool, "--relay", cfg.relay, "--room", room, "--role", role,
                                     "--key", (dir / key).string(), "--peer", peer}),
                "start vantrel-link");
  };
  bench::Child r = side("R", "shop.key", securechan::EncodeKey(tech.public_key));
  bench::Child i = side("I", "tech.key", securechan::EncodeKey(shop.public_key));
  std::uint8_t msg[64] = {4, 5, 6};
  std::uint8_t buf[64];
  auto trip = [&] {
    Must(i.WriteAll(msg), "write to I");
    Must(r.ReadFull(buf), "read from R");
    Must(r.WriteAll(buf), "write to R");
    Must(i.ReadFull(buf), "read from I");
  };
  trip();  // waits out the link's start
  std::vector<Seconds> each;
  for (int k = 0; k < cfg.processRoundTrips; ++k) {
    auto start = std::chrono::steady_clock::now();
    trip();
    each.push_back(std::chrono::steady_clock::now() - start);
  }
  ProcessFigures f;
  f.trips = Summarise(std::move(each));
  // Let what the round trips left (acknowledgements, window frames) settle.
  std::this_thread::sleep_for(500ms);
  auto i0 = Must(i.ContextSwitches(), "context switches");
  auto r0 = Must(r.ContextSwitches(), "context switches");
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(cfg.idleFor);
  Seconds took = std::chrono::steady_clock::now() - start;
  auto i1 = Must(i.ContextSwitches(), "context switches");
  auto r1 = Must(r.ContextSwitches(), "context switches");
  auto di = i1.all() - i0.all(), dr = r1.all() - r0.all();
  const auto& [a0, a1] = di >= dr ? std::pair{i0, i1} : std::pair{r0, r1};
  f.idleVoluntary = static_cast<double>(a1.voluntary - a0.voluntary) / took.count();
  f.idleInvoluntary = static_cast<double>(a1.involuntary - a0.involuntary) / took.count();
  return f;
}

// ---- one relay program, one room and 50 rooms ------------------------------

struct RoomsFigures {
  double rate = 0;      // MB/s of all rooms together, the best round
  double relayCpu = 0;  // the relay's CPU seconds per second in that round
};

// `rooms` raw TCP pairs through the relay, each sending `bytes` one way at
// the same moment; from the start until the last byte of the last room.
RoomsFigures Rooms(const Config& cfg, const bench::Child& relay, const std::string& addr, int rooms,
                   size_t bytes) {
  RoomsFigures best;
  for (int k = 0; k < cfg.rounds; ++k) {
    std::vector<RawPair> pairs;
    for (int r = 0; r < rooms; ++r) pairs.push_back(JoinRaw(addr));
    std::latch ready(rooms + 1);
    std::vector<std::thread> ts;
    std::vector<Seconds> took(static_cast<size_t>(rooms));
    for (int r = 0; r < rooms; ++r) {
      ts.emplace_back([&, r] {
        ready.arrive_and_wait();
        took[static_cast<size_t>(r)] =
            Bulk(*pairs[static_cast<size_t>(r)].i, *pairs[static_cast<size_t>(r)].r, bytes);
      });
    }
    double cpu0 = Must(relay.CpuSeconds(), "relay cpu");
    auto start = std::chrono::steady_clock::now();
    ready.arrive_and_wait();
    for (auto& t : ts) t.join();
    Seconds all = std::chrono::steady_clock::now() - start;
    double cpu1 = Must(relay.CpuSeconds(), "relay cpu");
    double rate = MBps(bytes * static_cast<size_t>(rooms), all);
    if (rate > best.rate) best = {rate, (cpu1 - cpu0) / all.count()};
    for (auto& p : pairs) {
      (void)p.i->Close();
      (void)p.r->Close();
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  bool quick = false;
  int rounds = 0;
  base::FlagSet fs("link_bench");
  fs.SetUsage(
      "usage: link_bench [--quick] [--relay HOST:PORT] [--link-tool PATH] [--relay-tool PATH]\n"
      "                  [--relay-loops N] [--rounds N] [--only seal|bulk|roundtrip|process|rooms]...\n");
  fs.NoArguments();
  fs.Bool("quick", &quick);
  fs.String("relay", &cfg.relay);
  fs.String("link-tool", &cfg.linkTool);
  fs.String("relay-tool", &cfg.relayTool);
  fs.String("relay-loops", &cfg.relayLoops);
  fs.Strings("only", &cfg.only);
  fs.Int("rounds", &rounds);
  if (auto status = fs.ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc))) return *status;
  if (quick) {
    cfg.sealRecords = 200;
    cfg.bulkBytes = 8u << 20;
    cfg.roundTrips = 100;
    cfg.rounds = 1;
    cfg.sealRounds = 1;
    cfg.processRoundTrips = 100;
    cfg.idleFor = Seconds(1);
    cfg.roomBytes = 1u << 20;
  }
  if (fs.Given("rounds")) {
    cfg.rounds = std::max(1, rounds);
    cfg.sealRounds = 9 * cfg.rounds;
  }
  auto here = std::filesystem::absolute(argv[0]).parent_path();
  if (cfg.linkTool.empty()) cfg.linkTool = (here / "vantrel-link").string();
  if (cfg.relayTool.empty()) cfg.relayTool = (here / "vantrel-relay").string();

  double scRate = 0, gcmRate = 0, scRatio = 0, muxRatio = 0;
  if (cfg.Runs("seal")) {
    Progress("seal and open of 32 KiB records");
    base::Bytes key(32, 0x3c);
    base::Bytes payload = Must(crypto::Random(32 * 1024), "random");
    Seconds bestSC = Seconds::max(), bestGCM = Seconds::max();
    std::vector<double> ratios;
    for (int k = 0; k < cfg.sealRounds; ++k) {
      // Which half goes first alternates, so that neither gains from it.
      Seconds gcm{}, sc{};
      if (k % 2 == 0) gcm = RawGcmRound(cfg, key, payload);
      sc = SecureChanRound(cfg, key, payload);
      if (k % 2 == 1) gcm = RawGcmRound(cfg, key, payload);
      bestGCM = std::min(bestGCM, gcm);
      bestSC = std::min(bestSC, sc);
      ratios.push_back(gcm / sc);
    }
    scRatio = MedianRatio(std::move(ratios));
    scRate = MBps(cfg.sealRecords * payload.size(), bestSC);
    gcmRate = MBps(cfg.sealRecords * payload.size(), bestGCM);
    Line("securechan_seal_open", scRate, "MB/s");
    Line("raw_gcm_seal_open", gcmRate, "MB/s");
  }

  std::unique_ptr<relaysrv::Server> srv;
  if (cfg.relay.empty() && (cfg.Runs("bulk") || cfg.Runs("roundtrip") || cfg.Runs("process"))) {
    relaysrv::Options ro;
    ro.tcp_addr = "127.0.0.1:0";
    ro.wait_timeout = 10s;
    srv = Must(relaysrv::Server::Start(ro), "relay");
    cfg.relay = srv->TcpAddr();
  }
  auto tech = Must(securechan::GenerateIdentity(), "identity");
  auto shop = Must(securechan::GenerateIdentity(), "identity");

  double rawRate = 0, muxRate = 0;
  if (cfg.Runs("bulk")) {
    Progress("bulk transfer through the relay");
    Seconds bestRaw = Seconds::max(), bestMux = Seconds::max();
    std::vector<double> ratios;
    for (int k = 0; k < cfg.rounds; ++k) {
      Seconds raw{}, mux{};
      auto rawRound = [&] {
        RawPair p = JoinRaw(cfg.relay);
        raw = Bulk(*p.i, *p.r, cfg.bulkBytes);
        (void)p.i->Close();
        (void)p.r->Close();
      };
      if (k % 2 == 0) rawRound();
      {
        StackPair p = JoinStack(cfg.relay, tech, shop);
        mux = Bulk(*p.si, *p.sr, cfg.bulkBytes);
        p.Close();
      }
      if (k % 2 == 1) rawRound();
      bestRaw = std::min(bestRaw, raw);
      bestMux = std::min(bestMux, mux);
      ratios.push_back(raw / mux);
    }
    muxRatio = MedianRatio(std::move(ratios));
    rawRate = MBps(cfg.bulkBytes, bestRaw);
    muxRate = MBps(cfg.bulkBytes, bestMux);
    Line("mux_stream_bulk", muxRate, "MB/s");
    Line("raw_tcp_relay_bulk", rawRate, "MB/s");
  }

  Trips rawRtt, muxRtt;
  if (cfg.Runs("roundtrip")) {
    Progress("64-byte round trips through the relay");
    for (int k = 0; k < cfg.rounds; ++k) {
      {
        RawPair p = JoinRaw(cfg.relay);
        KeepBest(rawRtt, RoundTrips(*p.i, *p.r, cfg.roundTrips));
        (void)p.i->Close();
        (void)p.r->Close();
      }
      {
        StackPair p = JoinStack(cfg.relay, tech, shop);
        KeepBest(muxRtt, RoundTrips(*p.si, *p.sr, cfg.roundTrips));
        p.Close();
      }
    }
    Line("mux_roundtrip", muxRtt.mean.count() * 1e6, "us");
    Line("mux_roundtrip_p50", muxRtt.p50.count() * 1e6, "us");
    Line("mux_roundtrip_p99", muxRtt.p99.count() * 1e6, "us");
    Line("raw_tcp_relay_roundtrip", rawRtt.mean.count() * 1e6, "us");
    Line("raw_tcp_relay_roundtrip_p50", rawRtt.p50.count() * 1e6, "us");
    Line("raw_tcp_relay_roundtrip_p99", rawRtt.p99.count() * 1e6, "us");
  }

  if (cfg.Runs("process")) {
    Progress("two vantrel-link programs: round trips, then idle");
    ProcessFigures pf = LinkPrograms(cfg);
    Line("process_roundtrip_p50", pf.trips.p50.count() * 1e6, "us");
    Line("process_roundtrip_p99", pf.trips.p99.count() * 1e6, "us");
    Line("idle_voluntary_switches_per_s", pf.idleVoluntary, "per_s");
    Line("idle_involuntary_switches_per_s", pf.idleInvoluntary, "per_s");
    Line("idle_wakeups_per_s", pf.idleVoluntary + pf.idleInvoluntary, "per_s");
  }
  if (srv) srv->Stop();

  RoomsFigures one, fifty;
  if (cfg.Runs("rooms")) {
    Progress("one room and 50 rooms at once through a vantrel-relay program");
    std::vector<std::string> args{cfg.relayTool, "--tcp", "127.0.0.1:0"};
    if (!cfg.relayLoops.empty()) args.insert(args.end(), {"--loops", cfg.relayLoops});
    auto relay = Must(bench::Child::Start(args), "start vantrel-relay");
    auto line = Must(relay.ReadLine(), "vantrel-relay address");
    if (!line.starts_with("tcp ")) Die("vantrel-relay", base::Error("printed " + line));
    std::string addr = line.substr(4);
    one = Rooms(cfg, relay, addr, 1, cfg.bulkBytes);
    fifty = Rooms(cfg, relay, addr, 50, cfg.roomBytes);
    Line("relay_rooms_1_bulk", one.rate, "MB/s");
    Line("relay_rooms_50_bulk", fifty.rate, "MB/s");
    Line("relay_rooms_50_relay_cpu", fifty.relayCpu, "cores");
  }

  if (cfg.Runs("seal")) Line("securechan_vs_raw_gcm_ratio", scRatio, "ratio");
  if (cfg.Runs("bulk")) Line("mux_vs_raw_tcp_ratio", muxRatio, "ratio");
  if (cfg.Runs("roundtrip")) Line("roundtrip_vs_raw_tcp_ratio", muxRtt.p50 / rawRtt.p50, "ratio");
  if (cfg.Runs("rooms")) {
    Line("relay_cores", std::thread::hardware_concurrency(), "cores");
    Line("relay_rooms_50_vs_1_ratio", fifty.rate / one.rate, "ratio");
  }
  return 0;
}
