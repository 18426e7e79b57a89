// vantrel-j2534: a J2534 client for development and tests.
//
//   vantrel-j2534 scan --practice   quick scan of a practice car through the
//                                   bus frame protocol; prints the result
//                                   as JSON
#include <cstdio>
#include <string>
#include <vector>

#include "practice.h"

namespace {

const char kUsage[] =
    "usage: vantrel-j2534 scan --practice\n"
    "  scan --practice   quick scan of a practice car through the bus frame protocol; prints the\n"
    "                    result as JSON (\"vin\", \"volts\", \"modules\", \"dtcs\", \"error\")\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel;
  std::vector<std::string> args(argv + 1, argv + argc);
  bool practice = false;
  if (args.empty() || args[0] != "scan") {
    std::fputs(kUsage, stderr);
    return 2;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--practice" || args[i] == "-practice") {
      practice = true;
    } else {
      std::fprintf(stderr, "vantrel-j2534: unknown argument %s\n%s", args[i].c_str(), kUsage);
      return 2;
    }
  }
  if (!practice) {
    std::fprintf(
        stderr, "vantrel-j2534: scan needs --practice (scanning through a J2534 library is not there yet)\n");
    return 2;
  }
  // The scan waits out the real sum of its timeouts, as on a shop's bus.
  std::fputs("vantrel-j2534: scanning the practice car (about 10 seconds)...\n", stderr);
  auto r = j2534tool::ScanPractice();
  diag::ScanResult out;
  if (r) {
    out = std::move(*r);
  } else {
    out.Error = r.error().Text();
  }
  std::printf("%s\n", diag::ToJSON(out).c_str());
  std::fflush(stdout);
  return r ? 0 : 1;
}
