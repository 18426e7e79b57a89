// TCP costs, printed as "name value unit" lines:
//   - from Close on one thread to the end of a Read blocked on another;
//   - from a past read deadline set on one thread to the blocked Read's
//     ErrTimeout;
//   - from cancelling a dial's context to the dial's return while its name
//     lookup hangs;
//   - a 16-byte echo round trip over loopback;
//   - on Linux, the wake-ups of an idle blocked Read per second.
// Each latency is the median of a number of tries.
// Usage: net_tcp_bench [tries, default 50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/resolver.h"
#include "net/tcp.h"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void Print(const char* name, double value, const char* unit) {
  std::printf("%s %.1f %s\n", name, value, unit);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Pair {
  std::unique_ptr<net::TcpListener> ln;
  net::TcpConnPtr client, server;
};

Pair Connect() {
  Pair p;
  auto ln = net::Listen("127.0.0.1:0");
  if (!ln) std::abort();
  p.ln = std::move(*ln);
  std::thread acc([&] {
    auto c = p.ln->Accept();
    if (!c) std::abort();
    p.server = *c;
  });
  auto c = net::DialTimeout(p.ln->Addr(), 5s);
  if (!c) std::abort();
  p.client = *c;
  acc.join();
  return p;
}

// Blocks a Read on a fresh connection, lets it settle, runs `end` and times
// how long the Read takes to return.
double EndBlockedRead(const std::function<void(net::TcpConn&)>& end) {
  auto p = Connect();
  Clock::time_point returned;
  std::thread reader([&] {
    std::uint8_t buf[8];
    (void)p.server->Read(buf);
    returned = Clock::now();
  });
  std::this_thread::sleep_for(5ms);
  auto start = Clock::now();
  end(*p.server);
  reader.join();
  return std::chrono::duration<double, std::micro>(returned - start).count();
}

void CloseAndDeadline(int tries) {
  std::vector<double> close, deadline;
  for (int i = 0; i < tries; ++i) {
    close.push_back(EndBlockedRead([](net::TcpConn& c) { (void)c.Close(); }));
    deadline.push_back(EndBlockedRead([](net::TcpConn& c) { c.SetReadDeadline(Clock::now()); }));
  }
  Print("tcp_close_ends_blocked_read", Median(close), "us");
  Print("tcp_new_deadline_ends_blocked_read", Median(deadline), "us");
}

void CancelLookup(int tries) {
  // Shared with the resolver's workers, which return from it after we do.
  auto release = std::make_shared<base::Signal>();
  auto prev = net::SetLookupForTesting([release](const std::string&, std::uint16_t) {
    release->Wait();
    return base::Result<std::vector<net::os::Addr>>(base::Fail(base::Error("released")));
  });
  std::vector<double> took;
  for (int i = 0; i < tries; ++i) {
    auto ctx = base::Context::WithCancel(base::Context::Background());
    Clock::time_point returned;
    std::thread dialer([&] {
      (void)net::Dial(ctx, "slow.test:80");
      returned = Clock::now();
    });
    std::this_thread::sleep_for(5ms);
    auto start = Clock::now();
    ctx->Cancel();
    dialer.join();
    took.push_back(std::chrono::duration<double, std::micro>(returned - start).count());
  }
  release->Fire();
  net::SetLookupForTesting(prev);
  Print("tcp_cancel_ends_name_lookup", Median(took), "us");
}

void RoundTrip(int tries) {
  auto p = Connect();
  std::thread echo([&] {
    std::uint8_t buf[16];
    for (;;) {
      auto n = p.server->Read(buf);
      if (!n) return;
      if (!base::WriteAll(*p.server, base::ByteSpan(buf, *n))) return;
    }
  });
  std::uint8_t msg[16] = {};
  int rounds = tries * 200;
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!base::WriteAll(*p.client, base::ByteSpan(msg, sizeof msg))) std::abort();
    size_t got = 0;
    while (got < sizeof msg) {
      auto n = p.client->Read(base::MutableByteSpan(msg + got, sizeof msg - got));
      if (!n) std::abort();
      got += *n;
    }
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  (void)p.client->Close();
  echo.join();
  Print("tcp_echo_roundtrip_16b", us, "us");
}

#ifdef __linux__
long VoluntarySwitches(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return -1;
}

void IdleWakeups() {
  auto p = Connect();
  std::string tid;
  base::Signal started;
  std::thread reader([&] {
    tid = std::filesystem::read_symlink("/proc/thread-self").filename().string();
    started.Fire();
    std::uint8_t buf[8];
    (void)p.server->Read(buf);
  });
  started.Wait();
  std::this_thread::sleep_for(100ms);
  long before = VoluntarySwitches(tid);
  std::this_thread::sleep_for(2s);
  long after = VoluntarySwitches(tid);
  (void)p.server->Close();
  reader.join();
  Print("tcp_idle_read_wakeups", static_cast<double>(after - before) / 2.0, "per_s");
}
#endif

}  // namespace

int main(int argc, char** argv) {
  int tries = argc > 1 ? std::atoi(argv[1]) : 50;
  if (tries <= 0) tries = 50;
  CloseAndDeadline(tries);
  CancelLookup(tries);
  RoundTrip(tries);
#ifdef __linux__
  IdleWakeups();
#endif
  return 0;
}
