// vantrel-relay: a relay of our own for raw TCP and WebSocket rooms, with
// fault injection for tests.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/flags.h"
#include "base/log.h"
#include "platform/interrupt.h"
#include "server.h"

namespace {

using namespace vantrel;

constexpr const char* kUsage =
    "usage: vantrel-relay [--tcp HOST:PORT] [--ws HOST:PORT]\n"
    "                     [--drop-every MS | --drop-between MIN_MS:MAX_MS] [--delay MS]\n"
    "                     [--rate BYTES_PER_S] [--wait MS] [--loops N]\n"
    "                     [--listen-report FILE]\n"
    "Serves raw TCP rooms on --tcp and WebSocket rooms on --ws (port 0: any free\n"
    "port); prints the bound addresses as \"tcp ADDR\" and \"ws ADDR\" lines.\n"
    "  --drop-every MS          drop every pair MS after it was paired\n"
    "  --drop-between MIN:MAX   drop every pair after a random time in [MIN, MAX] ms\n"
    "  --delay MS               delay every byte by MS, each way\n"
    "  --rate BYTES_PER_S       cap each direction of a pair\n"
    "  --wait MS                close a half-open room after MS (default 65000)\n"
    "  --loops N                event loops (threads) serving rooms (default: one per core)\n"
    "  --listen-report FILE     also write the bound addresses to FILE\n";

// True only when the whole text is one decimal number that fits 64 bits: from_chars stops at the
// first foreign character, so "12x" leaves p short of the end, and a sign, a leading space or an
// empty text fails too. "12x" still leaves 12 in out, so use out only after true.
bool ParseU64(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Returns the exit code for main to pass on: 2 for a bad command line, while a failed start or
// report gives 1.
int Usage(const std::string& why) {
  std::fprintf(stderr, "vantrel-relay: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  relaysrv::Options o;
  std::string report, dropEvery, dropBetween, delay, rate, wait, loops;
  base::FlagSet fs("vantrel-relay");
  fs.SetUsage(kUsage);
  fs.NoArguments();
  fs.String("tcp", &o.tcp_addr);
  fs.String("ws", &o.ws_addr);
  fs.String("drop-every", &dropEvery);
  fs.String("drop-between", &dropBetween);
  fs.String("delay", &delay);
  fs.String("rate", &rate);
  fs.String("wait", &wait);
  fs.String("loops", &loops);
  fs.String("listen-report", &report);
  if (auto status = fs.ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc))) return *status;
  std::uint64_t n = 0;
  const bool every = fs.Given("drop-every"), between = fs.Given("drop-between");
  if (every) {
    // The server takes a zero drop_every as no drops, so an explicit 0 is refused here.
    if (!ParseU64(dropEvery, n) || n == 0) return Usage(fmt::format("bad --drop-every \"{}\"", dropEvery));
    o.drop_every = std::chrono::milliseconds(n);
  }
  if (between) {
    std::string_view v = dropBetween;
    auto colon = v.find(':');
    std::uint64_t lo = 0, hi = 0;
    // "100:500" splits at index 3 into lo 100 and hi 500. "0:500" passes, "0:0" and "500:100" do
    // not, and "1:2:3" fails because "2:3" is no number. The npos test must come first: npos + 1
    // wraps to 0.
    if (colon == std::string_view::npos || !ParseU64(v.substr(0, colon), lo) ||
        !ParseU64(v.substr(colon + 1), hi) || lo > hi || hi == 0) {
      return Usage(fmt::format("bad --drop-between \"{}\" (want MIN_MS:MAX_MS)", v));
    }
    o.drop_min = std::chrono::milliseconds(lo);
    o.drop_max = std::chrono::milliseconds(hi);
  }
  if (fs.Given("delay")) {
    // Zero is fine here: the writer then skips its wait.
    if (!ParseU64(delay, n)) return Usage(fmt::format("bad --delay \"{}\"", delay));
    o.delay = std::chrono::milliseconds(n);
  }
  if (fs.Given("rate")) {
    // A rate of 0 means no cap to the server, so leaving the flag out is the way to ask for that.
    if (!ParseU64(rate, n) || n == 0) return Usage(fmt::format("bad --rate \"{}\"", rate));
    o.rate = n;
  }
  if (fs.Given("wait")) {
    if (!ParseU64(wait, n) || n == 0) return Usage(fmt::format("bad --wait \"{}\"", wait));
    o.wait_timeout = std::chrono::milliseconds(n);
  }
  if (fs.Given("loops")) {
    // In the options 0 stands for one loop per core; on the command line that is asked for by
    // omitting the flag.
    if (!ParseU64(loops, n) || n == 0 || n > 1024) return Usage(fmt::format("bad --loops \"{}\"", loops));
    o.loops = n;
  }
  // With both set, the server would use the random bounds and ignore drop_every.
  if (every && between) return Usage("--drop-every and --drop-between exclude each other");
  if (o.tcp_addr.empty() && o.ws_addr.empty()) return Usage("give --tcp, --ws or both");

  // Before the relay's threads start, so that they inherit it.
  platform::CatchInterrupts();
  auto srv = relaysrv::Server::Start(o);
  if (!srv) {
    std::fprintf(stderr, "vantrel-relay: %s\n", srv.error().Text().c_str());
    return 1;
  }
  std::string lines;
  if (!(*srv)->TcpAddr().empty()) lines += "tcp " + (*srv)->TcpAddr() + "\n";
  if (!(*srv)->WsAddr().empty()) lines += "ws " + (*srv)->WsAddr() + "\n";
  if (!report.empty()) {
    // Written before the lines go to stdout, so whoever reads them there finds the file complete.
    // On failure the server's destructor stops its threads.
    if (auto st = base::AtomicWriteFile(report, lines, 0644); !st) {
      std::fprintf(stderr, "vantrel-relay: listen report: %s\n", st.error().Text().c_str());
      return 1;
    }
  }
  std::fputs(lines.c_str(), stdout);
  // A piped stdout is usually block-buffered and the process now waits, so unflushed lines would
  // not reach the reader until exit.
  std::fflush(stdout);
  base::Logf("relay: serving{}{}", (*srv)->TcpAddr().empty() ? "" : " tcp " + (*srv)->TcpAddr(),
             (*srv)->WsAddr().empty() ? "" : " ws " + (*srv)->WsAddr());

  // Only this thread blocks; the loops serve on threads of their own until Stop joins them.
  platform::WaitForInterrupt();
  (*srv)->Stop();
  return 0;
}
