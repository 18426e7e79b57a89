// ws_roundtrip: what a small message costs over the WebSocket client. Both
// ends of one relay room are dialled from this program ("I" and "R"); a
// 64-byte message goes from I to R and back, again and again, and the
// program prints
//   ws_roundtrip_p50, ws_roundtrip_p99, ws_roundtrip_mean   microseconds
//   ws_roundtrip_over_20ms   the share of trips that took longer (a stall
//                            on a timer, such as a delayed acknowledgement)
// Under Wine the client is WinHTTP's; against the same native relay the
// Linux build gives the baseline.
//
// --burst N: I sends N messages one after the other before R answers with
// one (a data frame and its acknowledgement, say), the pattern where a
// socket that delays small writes (Nagle) meets a peer that delays its
// acknowledgements.
//
//   ws_roundtrip --relay http://HOST:PORT [--trips N] [--burst N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/flags.h"
#include "wsconn/wsconn.h"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;
using Micros = std::chrono::duration<double, std::micro>;

[[noreturn]] void Die(std::string_view what, const base::Error& e) {
  std::fprintf(stderr, "ws_roundtrip: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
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

void Line(const char* name, double value, const char* unit) {
  std::printf("%s %.3f %s\n", name, value, unit);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char kUsage[] = "usage: ws_roundtrip --relay http://HOST:PORT [--trips N] [--burst N]\n";
  std::string relay;
  int trips = 500;
  int burst = 1;
  base::FlagSet fs("ws_roundtrip");
  fs.SetUsage(kUsage);
  fs.NoArguments();
  fs.String("relay", &relay);
  fs.Int("trips", &trips);
  fs.Int("burst", &burst);
  if (auto status = fs.ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc))) return *status;
  trips = std::max(1, trips);
  burst = std::max(1, burst);
  if (relay.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
  std::string room =
      "ws-roundtrip-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  base::Result<base::StreamPtr> r = base::Fail(base::ErrCanceled);
  std::thread dialR([&] { r = wsconn::Dial(ctx, relay, room, "R"); });
  auto i = Must(wsconn::Dial(ctx, relay, room, "I"), "dial I");
  dialR.join();
  auto far = Must(std::move(r), "dial R");

  std::uint8_t msg[64] = {7, 8, 9};
  std::uint8_t buf[64];
  auto trip = [&] {
    for (int b = 0; b < burst; ++b) Must(base::WriteAll(*i, msg), "write I");
    for (int b = 0; b < burst; ++b) Must(base::ReadFull(*far, buf), "read R");
    Must(base::WriteAll(*far, buf), "write R");
    Must(base::ReadFull(*i, buf), "read I");
  };
  trip();  // the first one also warms up both ends
  std::vector<Micros> each;
  each.reserve(static_cast<size_t>(trips));
  for (int k = 0; k < trips; ++k) {
    auto start = std::chrono::steady_clock::now();
    trip();
    each.push_back(std::chrono::steady_clock::now() - start);
  }
  Micros sum{};
  for (auto d : each) sum += d;
  std::sort(each.begin(), each.end());
  Line("ws_roundtrip_p50", each[each.size() / 2].count(), "us");
  Line("ws_roundtrip_p99", each[std::min(each.size() - 1, each.size() * 99 / 100)].count(), "us");
  Line("ws_roundtrip_mean", sum.count() / static_cast<double>(each.size()), "us");
  auto slow = std::count_if(each.begin(), each.end(), [](Micros d) { return d > 20ms; });
  Line("ws_roundtrip_over_20ms", 100.0 * static_cast<double>(slow) / static_cast<double>(each.size()),
       "percent");
  (void)i->Close();
  (void)far->Close();
  return 0;
}
