// j2534_chain_bench: what the whole virtual-scanner chain costs a J2534
// application. It loads the pass-thru library (which dials the technician
// engine on this computer), opens it and connects ISO15765; j2534_chain.sh
// starts the engines, the relay and the portal around it. Prints
// "name value unit" lines.
//
//   roundtrip --lib L --relay HOST:PORT [--calls N] [--rounds R] [--answers A]
//     Rounds alternate between N J2534 calls (a PassThruWriteMsgs of one
//     single frame that the car does not answer: library -> technician
//     engine -> relay -> shop engine -> practice device and back) and N
//     raw TCP round trips of the same frame sizes through the same relay's
//     raw TCP rooms (one side writes the request frame's bytes, the other
//     answers with the reply frame's bytes). Percentiles over all rounds:
//       j2534_roundtrip_p50_us, j2534_roundtrip_p99_us,
//       raw_roundtrip_p50_us, raw_roundtrip_p99_us,
//       j2534_roundtrip_p50_vs_raw_ratio;
//     then A requests (500 by default) that the module answers, each timed
//     to its answer:
//       j2534_answer_p50_us, j2534_answer_p99_us.
//   calls --lib L [--calls N] [--rounds R]
//     The same J2534 calls on any library, without the raw side:
//     call_p50_us, call_p99_us, and answer_p50_us, answer_p99_us for a
//     request and the module's answer (on the practice vendor library:
//     what the device itself costs).
//   flash --lib L [--blocks N] [--size B]
//     A programming download into the engine module (programming session,
//     request download, N transfer data requests of B data bytes, 256 and
//     4093 by default, transfer exit), each request waiting for its
//     answer (a block whose write runs out of time or whose answer does
//     not come within 5 s is sent again, as flashing tools do); then the
//     car's own count of what it stored:
//       flash_ms, flash_blocks_stored, flash_bytes_stored,
//       flash_blocks_repeated, flash_blocks_refused
//     (it fails unless every block was stored once).
//   download --lib L --relay HOST:PORT [--requests N]
//     The shape of a module download: N consecutive single-frame requests
//     (tester present to the engine, 7E0), each waiting for the module's
//     answer before the next. Against the measured ping round trip (the
//     median of raw TCP round trips through the same relay):
//       ping_rtt_ms, download_ms, download_vs_rtt_floor_ratio
//     (download time / (N x ping round trip); 1 is the floor).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/stream.h"
#include "j2534rpc/j2534_defs.h"
#include "j2534rpc/rpc.h"
#include "net/tcp.h"
#include "relay/relay.h"
#include "vci/driver.h"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;
namespace j = ::vantrel::j2534;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

[[noreturn]] void Die(std::string_view what) {
  std::fprintf(stderr, "j2534_chain_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

template <typename T>
T Must(base::Result<T> r, std::string_view what) {
  if (!r) Die(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}

void Must(base::Status s, std::string_view what) {
  if (!s) Die(std::string(what) + ": " + s.error().Text());
}

void Line(std::string_view name, double value, std::string_view unit) {
  std::printf("%.*s %.3f %.*s\n", static_cast<int>(name.size()), name.data(), value,
              static_cast<int>(unit.size()), unit.data());
  std::fflush(stdout);
}

// ---- the library ---------------------------------------------------------

PASSTHRU_MSG Message(std::vector<std::uint8_t> data) {
  PASSTHRU_MSG m{};
  m.ProtocolID = j::ISO15765;
  m.TxFlags = j::ISO15765_FRAME_PAD;
  m.DataSize = static_cast<std::uint32_t>(data.size());
  std::memcpy(m.Data, data.data(), data.size());
  return m;
}

// The library, loaded once for every device of the run.
const vci::driver& Library(const std::string& path) {
  static const vci::driver lib = Must(vci::bindDriver(path), "load");
  return lib;
}

class Device {
 public:
  explicit Device(const std::string& path) : a_(Library(path)) {
    Check(a_.PassThruOpen(nullptr, &dev_), "PassThruOpen");
    Check(a_.PassThruConnect(dev_, j::ISO15765, 0, 500000, &ch_), "PassThruConnect");
    auto mask = Message({0xFF, 0xFF, 0xFF, 0xFF});
    auto pattern = Message({0x00, 0x00, 0x07, 0xE8});
    auto flow = Message({0x00, 0x00, 0x07, 0xE0});
    std::uint32_t filter = 0;
    Check(a_.PassThruStartMsgFilter(ch_, j::FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filter),
          "PassThruStartMsgFilter");
  }
  ~Device() {
    (void)a_.PassThruDisconnect(ch_);
    (void)a_.PassThruClose(dev_);
  }

  void Write(const PASSTHRU_MSG& m) { Check(TryWrite(m), "PassThruWriteMsgs"); }
  // A write whose running out of time (ERR_TIMEOUT) the caller handles.
  std::int32_t TryWrite(const PASSTHRU_MSG& m) {
    PASSTHRU_MSG copy = m;
    std::uint32_t n = 1;
    std::int32_t st = a_.PassThruWriteMsgs(ch_, &copy, &n, 1000);
    if (st != static_cast<std::int32_t>(j::ERR_TIMEOUT)) Check(st, "PassThruWriteMsgs");
    return st;
  }

  // Reads until a message from the module arrives whose payload (after the
  // 4-byte identifier) starts with `first`; its payload.
  std::vector<std::uint8_t> WaitFor(std::uint8_t first) {
    auto got = WaitFor({first}, 5s);
    if (!got) Die("no answer from the module within 5 s");
    return *got;
  }
  // The same for a payload that starts with `head`, for at most `limit`;
  // nothing when none came.
  std::optional<std::vector<std::uint8_t>> WaitFor(const std::vector<std::uint8_t>& head, Micros limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      PASSTHRU_MSG m{};
      std::uint32_t n = 1;
      std::int32_t st = a_.PassThruReadMsgs(ch_, &m, &n, 1000);
      if (st != 0 && st != static_cast<std::int32_t>(j::ERR_BUFFER_EMPTY) &&
          st != static_cast<std::int32_t>(j::ERR_TIMEOUT)) {
        Check(st, "PassThruReadMsgs");
      }
      if (n == 1 && (m.RxStatus & (j::TX_MSG_TYPE | j::START_OF_MESSAGE)) == 0 &&
          m.DataSize >= 4 + head.size() && std::equal(head.begin(), head.end(), m.Data + 4)) {
        return std::vector<std::uint8_t>(m.Data + 4, m.Data + m.DataSize);
      }
    }
    return std::nullopt;
  }

 private:
  void Check(std::int32_t st, const char* fn) {
    if (st == 0) return;
    char buf[256] = {};
    (void)a_.PassThruGetLastError(buf);
    buf[sizeof buf - 1] = 0;
    Die(std::string(fn) + " failed with " + std::to_string(st) + ": " + buf);
  }

  const vci::driver& a_;
  std::uint32_t dev_ = 0;
  std::uint32_t ch_ = 0;
};

// The frame sizes of one PassThruWriteMsgs of `m` on the wire: the request
// and a successful reply (reply head and the count of messages sent).
std::pair<size_t, size_t> WriteFrameSizes(const PASSTHRU_MSG& m) {
  j2534rpc::Msg w;
  w.ProtocolID = m.ProtocolID;
  w.TxFlags = m.TxFlags;
  w.Data.assign(m.Data, m.Data + m.DataSize);
  auto req = j2534rpc::Enc().U32(1).U32(1000).Msgs({w}).Bytes();
  auto reply = j2534rpc::replyHead(base::Status{}).U32(1).Bytes();
  return {j::rpc::kHeaderSize + req.size(), j::rpc::kHeaderSize + reply.size()};
}

// ---- raw TCP through the relay ---------------------------------------------

struct RawPair {
  net::TcpConnPtr i, r;
};

RawPair JoinRaw(const std::string& relay, const std::string& room) {
  RawPair p;
  auto join = [&](char role) {
    auto c = Must(net::DialTimeout(relay, 10s), "dial the relay");
    (void)c->SetNoDelay(true);
    Must(relay::Join(*c, room, role), "join a raw room");
    return c;
  };
  std::thread t([&] { p.r = join('R'); });
  p.i = join('I');
  t.join();
  return p;
}

// n round trips: `ask` bytes one way, `answer` bytes back.
std::vector<Micros> RawTrips(RawPair& p, int n, size_t ask, size_t answer) {
  std::thread far([&] {
    std::vector<std::uint8_t> in(ask), out(answer, 0x5a);
    for (int k = 0; k < n; ++k) {
      Must(base::ReadFull(*p.r, in), "raw far read");
      Must(base::WriteAll(*p.r, out), "raw far write");
    }
  });
  std::vector<std::uint8_t> out(ask, 0xa5), in(answer);
  std::vector<Micros> each;
  each.reserve(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    auto start = Clock::now();
    Must(base::WriteAll(*p.i, out), "raw write");
    Must(base::ReadFull(*p.i, in), "raw read");
    each.push_back(Clock::now() - start);
  }
  far.join();
  return each;
}

Micros Percentile(std::vector<Micros> v, int pct) {
  if (v.empty()) return Micros(0);
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(pct) / 100)];
}

// ---- the two measurements --------------------------------------------------

struct Config {
  std::string lib, relay;
  int calls = 2000, rounds = 3, requests = 256, blocks = 256, size = 4093, answers = 500;
};

void RoundTrip(const Config& cfg) {
  Device dev(cfg.lib);
  // Tester present with the suppress bit: the car stays silent, so only
  // the call itself travels.
  auto quiet = Message({0x00, 0x00, 0x07, 0xE0, 0x3E, 0x80});
  auto [ask, answer] = WriteFrameSizes(quiet);
  RawPair raw = JoinRaw(cfg.relay, "bench-j2534-raw");
  for (int k = 0; k < 50; ++k) dev.Write(quiet);  // warm up
  (void)RawTrips(raw, 50, ask, answer);
  std::vector<Micros> chain, direct;
  for (int r = 0; r < cfg.rounds; ++r) {
    for (int k = 0; k < cfg.calls; ++k) {
      auto start = Clock::now();
      dev.Write(quiet);
      chain.push_back(Clock::now() - start);
    }
    auto d = RawTrips(raw, cfg.calls, ask, answer);
    direct.insert(direct.end(), d.begin(), d.end());
  }
  (void)raw.i->Close();
  (void)raw.r->Close();
  Line("j2534_roundtrip_p50_us", Percentile(chain, 50).count(), "us");
  Line("j2534_roundtrip_p99_us", Percentile(chain, 99).count(), "us");
  Line("raw_roundtrip_p50_us", Percentile(direct, 50).count(), "us");
  Line("raw_roundtrip_p99_us", Percentile(direct, 99).count(), "us");
  Line("j2534_roundtrip_p50_vs_raw_ratio", Percentile(chain, 50) / Percentile(direct, 50), "ratio");
  // A request and the module's answer, which the shop's server pushes on
  // its own: the call's round trip plus the wait for that push.
  auto present = Message({0x00, 0x00, 0x07, 0xE0, 0x3E, 0x00});
  std::vector<Micros> answers;
  for (int k = 0; k < cfg.answers; ++k) {
    auto start = Clock::now();
    dev.Write(present);
    dev.WaitFor(0x7E);
    answers.push_back(Clock::now() - start);
  }
  Line("j2534_answer_p50_us", Percentile(answers, 50).count(), "us");
  Line("j2534_answer_p99_us", Percentile(answers, 99).count(), "us");
}

// The calls alone, on any J2534 library (the practice vendor library shows
// what the device itself costs).
void Calls(const Config& cfg) {
  Device dev(cfg.lib);
  auto quiet = Message({0x00, 0x00, 0x07, 0xE0, 0x3E, 0x80});
  std::vector<Micros> each;
  for (int k = 0; k < cfg.calls * cfg.rounds; ++k) {
    auto start = Clock::now();
    dev.Write(quiet);
    each.push_back(Clock::now() - start);
  }
  Line("call_p50_us", Percentile(each, 50).count(), "us");
  Line("call_p99_us", Percentile(each, 99).count(), "us");
  // A request and the module's answer to it.
  auto present = Message({0x00, 0x00, 0x07, 0xE0, 0x3E, 0x00});
  std::vector<Micros> answers;
  for (int k = 0; k < 200; ++k) {
    auto start = Clock::now();
    dev.Write(present);
    dev.WaitFor(0x7E);
    answers.push_back(Clock::now() - start);
  }
  Line("answer_p50_us", Percentile(answers, 50).count(), "us");
  Line("answer_p99_us", Percentile(answers, 99).count(), "us");
}

void Download(const Config& cfg) {
  Device dev(cfg.lib);
  auto present = Message({0x00, 0x00, 0x07, 0xE0, 0x3E, 0x00});
  auto [ask, answer] = WriteFrameSizes(present);
  RawPair raw = JoinRaw(cfg.relay, "bench-j2534-ping");
  Micros ping = Percentile(RawTrips(raw, 20, ask, answer), 50);
  (void)raw.i->Close();
  (void)raw.r->Close();
  dev.Write(present);  // warm up
  dev.WaitFor(0x7E);
  auto start = Clock::now();
  for (int k = 0; k < cfg.requests; ++k) {
    dev.Write(present);
    dev.WaitFor(0x7E);
  }
  Micros took = Clock::now() - start;
  Line("ping_rtt_ms", ping.count() / 1000, "ms");
  Line("download_ms", took.count() / 1000, "ms");
  Line("download_vs_rtt_floor_ratio", took / (ping * cfg.requests), "ratio");
}

// A programming download into the engine module, as a flashing tool drives
// it: the programming session, request download, `blocks` transfer data
// requests of `size` data bytes each (one ISO 15765 message apiece), each
// waiting for its answer, transfer exit; then the car's own count of what
// it stored.
void Flash(const Config& cfg) {
  Device dev(cfg.lib);
  auto ask = [&](std::vector<std::uint8_t> req) {
    const std::uint8_t positive = static_cast<std::uint8_t>(req[0] + 0x40);
    req.insert(req.begin(), {0x00, 0x00, 0x07, 0xE0});
    dev.Write(Message(std::move(req)));
    return dev.WaitFor(positive);
  };
  const std::uint32_t total = static_cast<std::uint32_t>(cfg.blocks) * static_cast<std::uint32_t>(cfg.size);
  auto start = Clock::now();
  (void)ask({0x10, 0x02});
  (void)ask({0x34, 0x00, 0x44, 0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(total >> 24),
             static_cast<std::uint8_t>(total >> 16), static_cast<std::uint8_t>(total >> 8),
             static_cast<std::uint8_t>(total)});
  // Each block as a flashing tool sends it: when the write runs out of time
  // or its answer (76 and the block's counter) does not come within the
  // module's 5 s, the same block again; the module answers a repeated
  // block without storing it twice. Answers to an earlier try are skipped.
  std::uint8_t counter = 1;
  for (int k = 0; k < cfg.blocks; ++k, ++counter) {
    std::vector<std::uint8_t> block{0x00, 0x00, 0x07, 0xE0, 0x36, counter};
    block.resize(6 + static_cast<size_t>(cfg.size), static_cast<std::uint8_t>(k));
    auto m = Message(block);
    bool answered = false;
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
      if (dev.TryWrite(m) != 0) continue;
      answered = dev.WaitFor({0x76, counter}, 5s).has_value();
    }
    if (!answered) Die("block " + std::to_string(k + 1) + " unanswered after 5 tries");
  }
  (void)ask({0x37});
  Micros took = Clock::now() - start;
  auto counts = ask({0x22, 0xFD, 0x10});
  auto u32 = [&](size_t at) {
    if (counts.size() < at + 4) Die("the car's count is cut short");
    return static_cast<std::uint32_t>(counts[at] << 24 | counts[at + 1] << 16 | counts[at + 2] << 8 |
                                      counts[at + 3]);
  };
  (void)ask({0x10, 0x01});
  Line("flash_ms", took.count() / 1000, "ms");
  Line("flash_blocks_stored", u32(3), "blocks");
  Line("flash_bytes_stored", u32(7), "bytes");
  Line("flash_blocks_repeated", u32(11), "blocks");
  Line("flash_blocks_refused", u32(15), "blocks");
  if (u32(3) != static_cast<std::uint32_t>(cfg.blocks) || u32(7) != total)
    Die("the car did not store every block once");
}

constexpr char kUsage[] =
    "usage: j2534_chain_bench roundtrip --lib L --relay HOST:PORT [--calls N] [--rounds R] [--answers A]\n"
    "       j2534_chain_bench calls --lib L [--calls N] [--rounds R]\n"
    "       j2534_chain_bench download --lib L --relay HOST:PORT [--requests N]\n"
    "       j2534_chain_bench flash --lib L [--blocks N] [--size B]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string mode = argv[1];
  Config cfg;
  base::FlagSet fs("j2534_chain_bench");
  fs.SetUsage(kUsage);
  fs.NoArguments();
  fs.String("lib", &cfg.lib);
  fs.String("relay", &cfg.relay);
  fs.Int("calls", &cfg.calls);
  fs.Int("rounds", &cfg.rounds);
  fs.Int("requests", &cfg.requests);
  fs.Int("blocks", &cfg.blocks);
  fs.Int("size", &cfg.size);
  fs.Int("answers", &cfg.answers);
  if (auto status = fs.ParseCommandLine(std::vector<std::string>(argv + 2, argv + argc))) return *status;
  if (cfg.lib.empty() || (cfg.relay.empty() && mode != "calls" && mode != "flash")) return Usage();
  if (cfg.blocks < 1 || cfg.size < 1 || cfg.size > 4093 || cfg.answers < 1) return Usage();
  if (mode == "calls") {
    Calls(cfg);
  } else if (mode == "roundtrip") {
    RoundTrip(cfg);
  } else if (mode == "download") {
    Download(cfg);
  } else if (mode == "flash") {
    Flash(cfg);
  } else {
    return Usage();
  }
  return 0;
}
