// A stand-in for the desktop program around the real updater, built twice
// with two versions: it reports its version, process id and arguments on
// standard output, waits for "--wait-pid=", and runs the updater from the
// folder it is in with the test's key and manifest address
// (VANTREL_TEST_UPDATE_KEY, VANTREL_TEST_UPDATE_MANIFEST) and the first
// check after VANTREL_TEST_UPDATE_FIRST_MS. The newer one also reports
// whether the previous executable was left behind, then ends; the older
// one runs until its updater ends it or its input ends.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/process.h"
#include "testos.h"
#include "update/updater.h"

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel;
  std::string args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    args += " " + a;
    if (a.starts_with("--wait-pid=")) update::testing::WaitForPid(std::atol(a.c_str() + 11));
  }
  std::filesystem::path exe = platform::ExecutablePath();
  update::UpdaterOptions o;
  o.settings.Version = VANTREL_STANDIN_VERSION;
  o.settings.PublicKey = env("VANTREL_TEST_UPDATE_KEY");
  o.settings.ManifestURL = env("VANTREL_TEST_UPDATE_MANIFEST");
  o.settings.FirstCheck = std::chrono::milliseconds(std::atol(env("VANTREL_TEST_UPDATE_FIRST_MS").c_str()));
  o.exePath = exe.string();
  o.installDir = exe.parent_path().string();
  o.closeEngine = [] { base::LogLine("standin: engine closed"); };
  std::fputs(
      fmt::format("standin {} pid {} args{}\n", o.settings.Version, update::CurrentPid(), args).c_str(),
      stdout);
  std::fflush(stdout);
  auto u = update::startUpdater(o);
  if (o.settings.Version != "1.1.2") {
    bool left = std::filesystem::exists(exe.parent_path() / update::kOldName);
    std::fputs(fmt::format("old-left {}\n", left ? "yes" : "no").c_str(), stdout);
    return 0;
  }
  for (int c; (c = std::getchar()) != EOF;) {
  }
  return 1;
}
