// vantrel-j2534: a J2534 client for development, tests and shops.
//
//   vantrel-j2534 scan --practice          quick scan of a practice car through
//                                          the bus frame protocol; prints the
//                                          result as JSON
//   vantrel-j2534 probe --lib PATH [--json]  checks a J2534 04.04 library (ours
//                                          or a vendor's) on the car: versions,
//                                          battery, VIN, stored codes, and
//                                          every call's status
#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "practice.h"
#include "probe.h"

namespace {

const char kUsage[] =
    "usage: vantrel-j2534 scan --practice\n"
    "       vantrel-j2534 probe --lib PATH [--json]\n"
    "  scan --practice   quick scan of a practice car through the bus frame protocol; prints the\n"
    "                    result as JSON (\"vin\", \"volts\", \"modules\", \"dtcs\", \"error\")\n"
    "  probe --lib PATH  loads the J2534 04.04 library PATH, opens it, reads its versions and the\n"
    "                    battery, connects ISO15765 at 500000 bit/s with a flow-control filter for\n"
    "                    7E0/7E8, reads the VIN (09 02) and the stored codes (03) and closes; prints\n"
    "                    every J2534 call with its status and PassThruGetLastError text. --json\n"
    "                    prints {\"library\", \"versions\", \"volts\", \"vin\", \"dtcs\", \"missing\",\n"
    "                    \"calls\", \"error\"} instead. Exit status 0 when the VIN was read, 3 when\n"
    "                    the library did not load or is not a J2534 04.04 library, 1 otherwise\n";

int usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "vantrel-j2534: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// A parser with this program's usage text: for a command ("scan", "probe")
// its options and nothing else; for none, what comes before the command
// (nothing but "-h").
vantrel::base::FlagSet options(const std::string& command) {
  vantrel::base::FlagSet fs(command.empty() ? "vantrel-j2534" : "vantrel-j2534 " + command);
  fs.SetUsage(kUsage);
  if (!command.empty()) fs.NoArguments();
  return fs;
}

int scan(const std::vector<std::string>& args) {
  using namespace vantrel;
  bool practice = false;
  base::FlagSet fs = options("scan");
  fs.Bool("practice", &practice);
  if (auto status = fs.ParseCommandLine(args)) return *status;
  if (!practice) {
    std::fprintf(stderr, "vantrel-j2534: scan needs --practice (use probe --lib PATH for a J2534 library)\n");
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

int probe(const std::vector<std::string>& args) {
  using namespace vantrel;
  std::string lib;
  bool json = false;
  base::FlagSet fs = options("probe");
  fs.String("lib", &lib);
  fs.Bool("json", &json);
  if (auto status = fs.ParseCommandLine(args)) return *status;
  if (lib.empty()) return usage("probe needs --lib PATH");
  auto r = j2534tool::Probe(lib);
  if (json) {
    std::printf("%s\n", j2534tool::ToJSON(r).c_str());
  } else {
    std::fputs(j2534tool::ToText(r).c_str(), stdout);
  }
  std::fflush(stdout);
  if (!r.Error.empty()) std::fprintf(stderr, "vantrel-j2534: %s\n", r.Error.c_str());
  return j2534tool::ExitCode(r);
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::base::FlagSet fs = options("");
  if (auto status = fs.ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc))) return *status;
  const auto& args = fs.Rest();
  if (args.empty()) return usage("");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "scan") return scan(rest);
  if (args[0] == "probe") return probe(rest);
  return usage("unknown command " + args[0]);
}
