// A USB/IP client for tests: imports one device and checks every byte of a
// few thousand transfers, or checks that a request is refused.
//
//   usbip_test_client --connect HOST:PORT [--busid 1-2] [--submits 3000] [--window 4]
//                     [--unlink-every 200] [--seed 1] [--timeout-ms 10000]
//     Sends OP_REQ_IMPORT for the bus id and checks the reply (version,
//     status 0, a device record naming that bus id), then sends the submits
//     (IN and OUT mixed, 0 to 16 KiB, from --seed) with at most --window of
//     them outstanding, and a CMD_UNLINK after every --unlink-every commands
//     (0: none). Every reply is checked: its seqnum, IN data byte for byte
//     against Pattern(seqnum, length) of usbip_wire.h, OUT lengths echoed.
//     Prints "rtt_p50_us=P rtt_p99_us=Q submits=N" (round trip of each
//     submit from its send to its whole reply) and exits 0.
//
//   usbip_test_client --connect HOST:PORT --devlist
//   usbip_test_client --connect HOST:PORT --version 0x0110 [--busid 1-2]
//   usbip_test_client --connect HOST:PORT --busid OTHER --expect-refused
//     The refusal checks: sends OP_REQ_DEVLIST, or OP_REQ_IMPORT with that
//     version or bus id, and exits 0 when the peer closes the connection
//     without any reply, 1 when a reply (even a partial one) arrives or
//     nothing happens within --timeout-ms. --devlist and a version other
//     than 0x0111 imply --expect-refused.
//
// Every failure is one line "usbip_test_client: ..." on standard error and
// exit 1; a bad command line exits 2. Every read has the --timeout-ms limit.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/flags.h"
#include "net/tcp.h"
#include "usbip_wire.h"

namespace {

using namespace vantrel;
using namespace vantrel::usbstand;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxSize = 16 * 1024;

struct Options {
  std::string connect;
  std::string busid = "1-2";
  int submits = 3000;
  int window = 4;
  int unlinkEvery = 200;
  std::uint32_t seed = 1;
  int timeoutMs = 10000;
  std::uint16_t version = kVersion;
  bool devlist = false;
  bool expectRefused = false;
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "usbip_test_client: %s\n", what.c_str());
  return 1;
}

class Client {
 public:
  Client(const Options& o, net::TcpConnPtr c) : o_(o), c_(std::move(c)) {}

  base::Status ReadFull(base::MutableByteSpan b) {
    c_->SetReadDeadline(Clock::now() + std::chrono::milliseconds(o_.timeoutMs));
    return base::ReadFull(*c_, b);
  }

  base::Bytes ImportRequest() const {
    base::Bytes req = EncodeOp({o_.version, kOpReqImport, 0});
    base::Writer w(req);
    PutFixed(w, o_.busid, kBusIDLen);
    return req;
  }

  int Refusal() {
    base::Bytes req = o_.devlist ? EncodeOp({kVersion, kOpReqDevlist, 0}) : ImportRequest();
    const std::string what = o_.devlist
                                 ? "device list request"
                                 : fmt::format("import of {} with version 0x{:04x}", o_.busid, o_.version);
    if (auto st = base::WriteAll(*c_, req); !st) {
      // A peer that closed before we wrote anything refused too, but we
      // cannot tell that from a dead listener: say what happened.
      return Fail(fmt::format("{}: write: {}", what, st.error()));
    }
    std::uint8_t head[kOpHeaderLen];
    auto st = ReadFull(head);
    if (st) {
      OpHeader op = DecodeOp(head);
      return Fail(fmt::format("{} not refused: the peer answered (code 0x{:04x}, status {})", what, op.code,
                              op.status));
    }
    if (base::Is(st.error(), base::ErrTimeout)) {
      return Fail(fmt::format("{}: neither a reply nor a close within {} ms", what, o_.timeoutMs));
    }
    if (base::Is(st.error(), base::ErrUnexpectedEOF)) {
      return Fail(fmt::format("{} not refused: the peer sent part of a reply, then closed", what));
    }
    // End of stream or a reset: closed without a reply.
    std::printf("refused: %s: the connection was closed without a reply (%s)\n", what.c_str(),
                st.error().Text().c_str());
    return 0;
  }

  base::Result<Device> Import() {
    if (auto st = base::WriteAll(*c_, ImportRequest()); !st)
      return base::Failf("import: write: {}", st.error());
    std::uint8_t head[kOpHeaderLen];
    if (auto st = ReadFull(head); !st) return base::Failf("import of {}: no reply: {}", o_.busid, st.error());
    OpHeader op = DecodeOp(head);
    if (op.version != kVersion || op.code != kOpRepImport) {
      return base::Failf("import of {}: reply with version 0x{:04x} code 0x{:04x}, not an import reply",
                         o_.busid, op.version, op.code);
    }
    if (op.status != 0)
      return base::Failf("import of {}: refused by the server with status {}", o_.busid, op.status);
    std::uint8_t rec[kDeviceLen];
    if (auto st = ReadFull(rec); !st)
      return base::Failf("import of {}: device record: {}", o_.busid, st.error());
    Device d = DecodeDevice(rec);
    if (d.busid != o_.busid)
      return base::Failf("import of {}: the device record names {}", o_.busid, d.busid);
    std::fprintf(stderr, "usbip_test_client: imported %s (%04x:%04x, devid 0x%08x)\n", d.busid.c_str(),
                 d.idVendor, d.idProduct, d.DevID());
    return d;
  }

  int Transfers(const Device& dev) {
    total_ = o_.submits + (o_.unlinkEvery > 0 ? o_.submits / o_.unlinkEvery : 0);
    std::jthread reader([this] { ReadReplies(); });
    std::mt19937 rng(o_.seed);
    std::uint32_t seq = 0, lastSubmit = 0;
    int sentSubmits = 0;
    bool unlinkDue = false;
    for (int k = 0; k < total_; ++k) {
      Pending p;
      Cmd c;
      c.seqnum() = ++seq;
      c.devid() = dev.DevID();
      base::Bytes out;
      if (unlinkDue) {
        unlinkDue = false;
        c.command() = kCmdUnlink;
        c.arg(0) = lastSubmit;
        p.unlink = true;
      } else {
        p.in = rng() % 2 == 0;
        p.len = Size(rng);
        c.command() = kCmdSubmit;
        c.direction() = p.in ? kDirIn : kDirOut;
        c.ep() = p.in ? 1 : 2;
        c.arg(1) = p.len;
        if (!p.in) out = Pattern(seq, p.len);
        lastSubmit = seq;
        ++sentSubmits;
        unlinkDue = o_.unlinkEvery > 0 && sentSubmits % o_.unlinkEvery == 0;
      }
      base::Bytes msg = EncodeCmd(c);
      msg.insert(msg.end(), out.begin(), out.end());
      {
        std::unique_lock lk(mu_);
        auto deadline = Clock::now() + std::chrono::milliseconds(o_.timeoutMs);
        if (!cv_.wait_until(lk, deadline,
                            [&] { return !err_.empty() || static_cast<int>(pending_.size()) < o_.window; })) {
          lk.unlock();
          SetError(fmt::format("no reply within {} ms with {} outstanding", o_.timeoutMs, o_.window));
          break;
        }
        if (!err_.empty()) break;
        p.sent = Clock::now();
        pending_[seq] = p;
      }
      if (auto st = base::WriteAll(*c_, msg); !st) {
        SetError(fmt::format("seq {}: write: {}", seq, st.error()));
        break;
      }
    }
    reader.join();
    if (!err_.empty()) return Fail(err_);
    if (rtts_.empty()) {
      std::printf("rtt_p50_us=0 rtt_p99_us=0 submits=0\n");
      return 0;
    }
    std::sort(rtts_.begin(), rtts_.end());
    auto at = [&](double q) {
      return rtts_[std::min(rtts_.size() - 1, static_cast<size_t>(q * rtts_.size()))];
    };
    std::printf("rtt_p50_us=%lld rtt_p99_us=%lld submits=%zu\n", at(0.50), at(0.99), rtts_.size());
    return 0;
  }

 private:
  struct Pending {
    bool unlink = false;
    bool in = false;
    std::uint32_t len = 0;
    Clock::time_point sent;
  };

  static std::uint32_t Size(std::mt19937& rng) {
    switch (rng() % 8) {
      case 0:
        return 0;
      case 1:
        return 1;
      case 2:
        return 1 + rng() % 64;
      case 3:
        return 512;
      case 4:
        return 4096;
      case 5:
        return kMaxSize;
      default:
        return rng() % (kMaxSize + 1);
    }
  }

  void SetError(std::string e) {
    std::lock_guard lk(mu_);
    if (err_.empty()) err_ = std::move(e);
    cv_.notify_all();
    // Ends a blocked write or read of the other thread.
    c_->Close();
  }

  void ReadReplies() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!err_.empty() || answered_ == total_) return;
      }
      if (auto e = ReadOne()) {
        SetError(*e);
        return;
      }
    }
  }

  // One reply read and checked; the failure's text, or nullopt.
  std::optional<std::string> ReadOne() {
    std::uint8_t b[kCmdLen];
    if (auto st = ReadFull(b); !st) {
      std::lock_guard lk(mu_);
      return fmt::format("reading a reply ({} outstanding): {}", pending_.size(), st.error());
    }
    Cmd r = DecodeCmd(b);
    const std::uint32_t seq = r.seqnum();
    Pending p;
    {
      std::lock_guard lk(mu_);
      auto it = pending_.find(seq);
      if (it == pending_.end())
        return fmt::format("reply (command {}) for seq {}, which is not outstanding", r.command(), seq);
      p = it->second;
    }
    const auto status = static_cast<std::int32_t>(r.arg(0));
    if (p.unlink) {
      if (r.command() != kRetUnlink)
        return fmt::format("seq {}: command {} in reply to an unlink", seq, r.command());
      // 0: the submit had already completed; -ECONNRESET: it was unlinked.
      if (status != 0 && status != -104) return fmt::format("seq {}: unlink status {}", seq, status);
    } else {
      if (r.command() != kRetSubmit)
        return fmt::format("seq {}: command {} in reply to a submit", seq, r.command());
      if (status != 0)
        return fmt::format("seq {} ({} {} bytes): status {}", seq, p.in ? "IN" : "OUT", p.len, status);
      if (r.arg(1) != p.len) {
        return fmt::format("seq {} ({} {} bytes): actual length {}", seq, p.in ? "IN" : "OUT", p.len,
                           r.arg(1));
      }
      if (p.in && p.len > 0) {
        base::Bytes data(p.len);
        if (auto st = ReadFull(data); !st) return fmt::format("seq {}: IN data: {}", seq, st.error());
        if (auto at = PatternMismatch(seq, data)) {
          return fmt::format("seq {}: IN byte {} of {} is 0x{:02x}, not 0x{:02x}", seq, *at, p.len, data[*at],
                             PatternByte(seq, *at));
        }
      }
    }
    const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - p.sent).count();
    std::lock_guard lk(mu_);
    pending_.erase(seq);
    ++answered_;
    if (!p.unlink) rtts_.push_back(rtt);
    cv_.notify_all();
    return std::nullopt;
  }

  const Options& o_;
  net::TcpConnPtr c_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint32_t, Pending> pending_;
  std::vector<long long> rtts_;
  std::string err_;
  int total_ = 0;  // commands to send, set before the reader starts
  int answered_ = 0;
};

constexpr char kUsage[] =
    "usage: usbip_test_client --connect HOST:PORT [--busid B] [--submits N] [--window W]\n"
    "         [--unlink-every K] [--seed S] [--timeout-ms T] [--devlist] [--version 0xVVVV]\n"
    "         [--expect-refused]\n";

int Usage(const char* why) {
  std::fprintf(stderr, "usbip_test_client: %s\n%s", why, kUsage);
  return 2;
}

std::optional<long> Number(std::string_view v) {
  std::string s(v);
  char* end = nullptr;
  long n = std::strtol(s.c_str(), &end, 0);
  if (s.empty() || *end != '\0' || n < 0) return std::nullopt;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string submits, window, unlinkEvery, seed, timeoutMs, version;
  base::FlagSet fs("usbip_test_client");
  fs.SetUsage(kUsage);
  fs.NoArguments();
  fs.String("connect", &o.connect);
  fs.String("busid", &o.busid);
  fs.String("submits", &submits);
  fs.String("window", &window);
  fs.String("unlink-every", &unlinkEvery);
  fs.String("seed", &seed);
  fs.String("timeout-ms", &timeoutMs);
  fs.String("version", &version);
  fs.Bool("devlist", &o.devlist);
  fs.Bool("expect-refused", &o.expectRefused);
  if (auto status = fs.ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc))) return *status;
  // The numbers as strtol reads them ("0x0110" too), each within its bounds.
  std::string bad;
  auto number = [&](const char* name, const std::string& text, long lo, long hi, auto& out) {
    if (!fs.Given(name)) return;
    auto n = Number(text);
    if (!n || *n < lo || *n > hi) {
      if (bad.empty()) bad = fmt::format("bad --{} \"{}\"", name, text);
      return;
    }
    out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
  };
  constexpr long kInt = std::numeric_limits<int>::max();
  number("submits", submits, 0, kInt, o.submits);
  number("window", window, 1, kInt, o.window);
  number("unlink-every", unlinkEvery, 0, kInt, o.unlinkEvery);
  number("seed", seed, 0, std::numeric_limits<long>::max(), o.seed);
  number("timeout-ms", timeoutMs, 1, kInt, o.timeoutMs);
  number("version", version, 0, 0xffff, o.version);
  if (!bad.empty()) return Usage(bad.c_str());
  if (o.connect.empty()) return Usage("--connect is needed");
  if (o.busid.size() >= kBusIDLen) return Usage("bus id too long");
  const bool refusal = o.expectRefused || o.devlist || o.version != kVersion;

  auto c = net::DialTimeout(o.connect, std::chrono::milliseconds(o.timeoutMs));
  if (!c) return Fail(fmt::format("connect {}: {}", o.connect, c.error()));
  (*c)->SetNoDelay(true);
  Client cl(o, *c);
  if (refusal) return cl.Refusal();
  auto dev = cl.Import();
  if (!dev) return Fail(dev.error().Text());
  return cl.Transfers(*dev);
}
