// An application's read loop on a quiet channel, timed by the application's
// own clocks: loads the pass-thru library by its path, opens it against the
// library tests' fake desktop program (run inside this program, on the
// library's port), connects a channel and times empty reads. Every read with
// a Timeout of T ms must take at least T ms by both clocks (readloop.h);
// one shorter makes the application read once more.
//
//   j2534_readloop LIBRARY [--reads N] [--timeout MS]
//
// Prints the shortest and longest read by each clock and the mean; exit status 1 when a
// read was short or a call failed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fake_bridge.h"
#include "readloop.h"
// After the RPC header: the library's header defines the J2534 names as
// macros.
#include "vantrel_j2534.h"

namespace fs = std::filesystem;
using namespace vantrel;  // NOLINT: a test program's main

namespace {

int usage() {
  std::fprintf(stderr, "usage: j2534_readloop LIBRARY [--reads N] [--timeout MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string libPath = argv[1];
  int reads = 200;
  std::uint32_t timeout = 250;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--reads" && i + 1 < argc) {
      reads = std::atoi(argv[++i]);
    } else if (a == "--timeout" && i + 1 < argc) {
      timeout = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      return usage();
    }
  }

  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("vantrel-readloop-" + std::to_string(rd()));
  fs::create_directories(dir / "Vantrel");
  std::ofstream(dir / "Vantrel" / "j2534.key", std::ios::binary) << "0123456789abcdef\n";
  j2534dll::testing::SetDataHome(dir);
  struct Cleanup {
    fs::path d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};

  j2534dll::testing::FakeBridge bridge;
  if (!bridge.Listening()) {
    std::fprintf(stderr, "127.0.0.1:27534 is taken by another program\n");
    return 1;
  }
  std::string err;
  const j2534dll::testing::Lib* lib = j2534dll::testing::LoadLib(libPath, &err);
  if (!lib) {
    std::fprintf(stderr, "cannot load %s: %s\n", libPath.c_str(), err.c_str());
    return 1;
  }
  std::uint32_t dev = 0, ch = 0;
  if (std::int32_t s = lib->Open(nullptr, &dev); s != STATUS_NOERROR) {
    std::fprintf(stderr, "PassThruOpen: %d\n", s);
    return 1;
  }
  if (std::int32_t s = lib->Connect(dev, ISO15765, 0, 500000, &ch); s != STATUS_NOERROR) {
    std::fprintf(stderr, "PassThruConnect: %d\n", s);
    return 1;
  }

  std::uint32_t tickMin = 0xFFFFFFFF, tickMax = 0;
  std::uint64_t fineMin = UINT64_MAX, fineMax = 0, fineSum = 0;
  int shortTick = 0, shortFine = 0, failed = 0;
  PASSTHRU_MSG msg;
  for (int i = 0; i < reads; i++) {
    std::uint32_t n = 1;
    std::uint32_t t0 = readloop::TickMs();
    std::uint64_t f0 = readloop::FineUs();
    std::int32_t s = lib->ReadMsgs(ch, &msg, &n, timeout);
    std::uint64_t fine = readloop::FineUs() - f0;
    std::uint32_t tick = readloop::TickMs() - t0;
    if ((s != ERR_BUFFER_EMPTY && s != ERR_TIMEOUT) || n != 0) {
      std::fprintf(stderr, "read %d: status %d, %u messages\n", i, s, n);
      failed++;
    }
    if (tick < timeout) shortTick++;
    if (fine < static_cast<std::uint64_t>(timeout) * 1000u) shortFine++;
    tickMin = tick < tickMin ? tick : tickMin;
    tickMax = tick > tickMax ? tick : tickMax;
    fineMin = fine < fineMin ? fine : fineMin;
    fineMax = fine > fineMax ? fine : fineMax;
    fineSum += fine;
  }
  lib->Disconnect(ch);
  lib->Close(dev);

  std::printf(
      "%d empty reads of %u ms by %s: shortest %u ms and %.3f ms, longest %u ms and %.3f ms, "
      "mean %.3f ms by the second; %d and %d shorter than %u ms\n",
      reads, timeout, readloop::ClockNames(), tickMin, fineMin / 1000.0, tickMax, fineMax / 1000.0,
      reads > 0 ? fineSum / 1000.0 / reads : 0.0, shortTick, shortFine, timeout);
  return shortTick == 0 && shortFine == 0 && failed == 0 ? 0 : 1;
}
