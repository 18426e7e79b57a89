// J2534 RPC costs, printed as "name value unit" lines:
//   - one PassThruWriteMsgs call and its reply through Serve over the
//     in-memory pipe, against a driver that does nothing;
//   - encoding and decoding a PassThruWriteMsgs request of 64 messages.
// Usage: j2534rpc_bench [seconds per measurement, default 1]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/bytes.h"
#include "base/pipe.h"
#include "j2534rpc/rpc.h"
#include "j2534rpc/server.h"

namespace {

using namespace vantrel;
using namespace vantrel::j2534rpc;
using Clock = std::chrono::steady_clock;

// Times the J2534 RPC layer by itself, with drivers that return at once in place of a device.
// Serve runs on a thread of its own at one end of an in-memory pipe, while the calling thread
// writes request frames and reads replies at the other. The codec part needs neither pipe nor
// server. NsPerOp times the first two parts; the periodic part instead counts the sends that reach
// its driver during a sleep. The parts with a server close the client's write side and then join
// the thread, before the driver it borrows goes out of scope.
class NopDriver : public Driver {
 public:
  base::Status Close(std::uint32_t) override { return {}; }
  base::Result<std::uint32_t> Connect(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {
    return 1;
  }
  base::Status Disconnect(std::uint32_t) override { return {}; }
  base::Result<IoctlOut> Ioctl(std::uint32_t, std::uint32_t, const IoctlIn&) override { return IoctlOut{}; }
  base::Result<std::uint32_t> Open() override { return 1; }
  base::Result<std::vector<Msg>> Read(std::uint32_t, int) override { return std::vector<Msg>{}; }
  base::Result<Versions> ReadVersion(std::uint32_t) override { return Versions{}; }
  base::Status SetProgrammingVoltage(std::uint32_t, std::uint32_t, std::uint32_t) override { return {}; }
  base::Result<std::uint32_t> StartFilter(std::uint32_t, std::uint32_t, const std::optional<Msg>&,
                                          const std::optional<Msg>&, const std::optional<Msg>&) override {
    return 1;
  }
  base::Result<std::uint32_t> StartPeriodic(std::uint32_t, const Msg&, std::uint32_t) override { return 1; }
  base::Status StopFilter(std::uint32_t, std::uint32_t) override { return {}; }
  base::Status StopPeriodic(std::uint32_t, std::uint32_t) override { return {}; }
  base::Status Write(std::uint32_t, const std::vector<Msg>& msgs, std::uint32_t,
                     std::uint32_t* sent) override {
    *sent = static_cast<std::uint32_t>(msgs.size());
    return {};
  }
};

// Runs fn in batches until `budget` has passed; the mean time of one call.
double NsPerOp(double budget_s, const std::function<void()>& fn) {
  for (int i = 0; i < 100; ++i) fn();  // warm up
  long long ops = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(budget_s);
  Clock::time_point now;
  do {
    // The clock is read once per 100 calls, which keeps its own cost out of short operations. At
    // least one batch runs however small the budget, so ops is never zero below, and the last
    // batch may overrun the budget.
    for (int i = 0; i < 100; ++i) fn();
    ops += 100;
    now = Clock::now();
  } while (now < end);
  return std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(ops);
}

void Print(const char* name, double value, const char* unit) {
  std::printf("%s %.1f %s\n", name, value, unit);
}

// `data` is the whole message size and must be at least 4, since the first four bytes are
// overwritten with the identifier 00 00 07 E0. Sample(12) thus carries 8 payload bytes.
Msg Sample(size_t data) {
  Msg m{j2534::ISO15765, 0, 0x40, 0, 0, {}};
  m.Data.assign(data, 0x55);
  m.Data[0] = 0;
  m.Data[1] = 0;
  m.Data[2] = 0x07;
  m.Data[3] = 0xE0;
  return m;
}

void RoundTrip(double budget) {
  auto [client, server] = base::Pipe();
  NopDriver d;
  std::thread serving([&, server = server] { (void)Serve(*server, d, {}); });

  // A connected channel, as in a real session: the server polls it meanwhile.
  (void)WriteFrame(*client, rpc::kConnect, 1, Enc().U32(1).U32(j2534::ISO15765).U32(0).U32(500000).Bytes());
  (void)ReadFrame(*client);

  // Encoded once, outside the timed loop: the figure covers framing, the server's work and the
  // reply, but not building this payload.
  std::vector<std::uint8_t> req = Enc().U32(1).U32(100).Msgs({Sample(12)}).Bytes();
  std::uint32_t id = 2;
  double ns = NsPerOp(budget, [&] {
    if (!WriteFrame(*client, rpc::kWriteMsgs, id++, req)) std::abort();
    auto f = ReadFrame(*client);
    if (!f || f->Type != (rpc::kWriteMsgs | rpc::kReplyBit)) std::abort();
  });
  // The mean is in nanoseconds: 5000 ns prints as 5.0 us/op and 200000 calls/s.
  Print("j2534rpc_write_roundtrip", ns / 1000.0, "us/op");
  Print("j2534rpc_write_roundtrip_rate", 1e9 / ns, "calls/s");

  (void)client->CloseWrite();
  serving.join();
}

void Codec(double budget) {
  std::vector<Msg> msgs(64, Sample(64));
  size_t bytes = 0;
  double enc = NsPerOp(budget, [&] {
    auto b = Enc().U32(1).U32(100).Msgs(msgs).Bytes();
    bytes = b.size();
  });
  Print("j2534rpc_encode_write64", enc / 1000.0, "us/op");
  // Bytes per nanosecond times 1000 gives MB/s, with 1 MB = 10^6 bytes: 5000 bytes in 2000 ns is
  // 2500 MB/s.
  Print("j2534rpc_encode_write64_throughput", static_cast<double>(bytes) / enc * 1e3, "MB/s");

  std::vector<std::uint8_t> payload = Enc().U32(1).U32(100).Msgs(msgs).Bytes();
  double dec = NsPerOp(budget, [&] {
    // The channel and the timeout come before the messages in the payload, so both are read off
    // first.
    Dec d(payload);
    (void)d.U32();
    (void)d.U32();
    auto got = d.Msgs(rpc::kMaxMsgs);
    if (!d.Ok() || got.size() != 64) std::abort();
  });
  Print("j2534rpc_decode_write64", dec / 1000.0, "us/op");
  Print("j2534rpc_decode_write64_throughput", static_cast<double>(payload.size()) / dec * 1e3, "MB/s");
}

// A driver without periodic messages of its own: the server emulates them.
class NoPeriodicDriver : public NopDriver {
 public:
  // Counts Write calls, not messages. Atomic because the server side adds to it while the
  // measuring thread reads it.
  std::atomic<long long> sends{0};
  base::Result<std::uint32_t> StartPeriodic(std::uint32_t, const Msg&, std::uint32_t) override {
    // This refusal is what makes the server send the messages itself, through Write.
    return base::Fail(Errf(j2534::ERR_NOT_SUPPORTED, ""));
  }
  base::Status Write(std::uint32_t, const std::vector<Msg>& msgs, std::uint32_t,
                     std::uint32_t* sent) override {
    sends.fetch_add(1);
    *sent = static_cast<std::uint32_t>(msgs.size());
    return {};
  }
};

// 2000 emulated periodic messages at 5 ms (10 on each of 200 channels, the
// most a channel holds): how many sends per second the one timer task
// keeps up, against 400000 due.
void Periodic(double budget) {
  auto [client, server] = base::Pipe();
  NoPeriodicDriver d;
  std::thread serving([&, server = server] { (void)Serve(*server, d, {}); });
  std::uint32_t id = 1;
  for (std::uint32_t ch = 1; ch <= 200; ++ch) {
    // The printed names and the due rate have 2000 written in, which holds only while this limit
    // is 10 (200 x 10).
    for (int i = 0; i < kMaxPeriodicPerChannel; ++i) {
      (void)WriteFrame(*client, rpc::kStartPeriodicMsg, id++, Enc().U32(ch).U32(5).Msg(Sample(7)).Bytes());
      auto f = ReadFrame(*client);
      // The reply payload starts with the status code, 0 for success. One refused message ends the
      // run, as the rate would otherwise be held against too high a due figure.
      if (!f || base::GetU32(f->Payload.data()) != 0) std::abort();
    }
  }
  // Messages started early are already being sent while the later ones are set up, so only the
  // difference from here on counts.
  long long before = d.sends.load();
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(budget));
  // Divides by the time that really passed, since a sleep may last longer than asked.
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  Print("j2534rpc_periodic2000_sends_rate", static_cast<double>(d.sends.load() - before) / s, "sends/s");
  Print("j2534rpc_periodic2000_due_rate", 2000 / 0.005, "sends/s");
  (void)client->CloseWrite();
  serving.join();
}

}  // namespace

int main(int argc, char** argv) {
  double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
  // atof yields 0 for text that is no number, so such an argument also falls back to one second.
  if (budget <= 0) budget = 1.0;
  // The budget applies to each measurement: one here, two in Codec and one in Periodic, so about
  // four budgets in all plus warm-up and set-up.
  RoundTrip(budget);
  Codec(budget);
  Periodic(budget);
  return 0;
}
