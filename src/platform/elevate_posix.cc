/*
 * Runs a program as root and waits for it through runTool. The name is resolved to a path first; a
 * process whose effective user is root then runs it directly, and any other hands it to pkexec.
 * `visible` has no effect here.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/elevate.h"
#include "platform/tool.h"

namespace vantrel::platform {

namespace {

// A program name looked up on the search path; a path is taken as it is.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // An empty part, as in "/usr/bin::/bin", is skipped, so the current folder is not searched.
    if (dir.empty()) continue;
    auto p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

}  // namespace

base::Result<int> runElevated(const std::string& file, const std::vector<std::string>& args, bool /*visible*/,
                              std::chrono::milliseconds limit) {
  std::string exe = findProgram(file);
  if (exe.empty()) return base::Failf("no se encontró {}", file);
  std::vector<std::string> argv = args;
  if (::geteuid() != 0) {
    std::string pkexec = findProgram("pkexec");
    if (pkexec.empty())
      return base::Fail(base::Error(
          "Hace falta permiso de administrador y no está pkexec (paquete pkexec o policykit-1)."));
    // pkexec takes the program as its first argument: "/bin/sh" with {"-c", "x"} becomes pkexec
    // with {"/bin/sh", "-c", "x"}.
    argv.insert(argv.begin(), exe);
    exe = pkexec;
  }
  auto run = runTool(exe, argv, limit);
  if (!run) {
    // Only the time-out gets its own text; other errors pass on unchanged.
    if (base::Is(run.error(), ErrToolTimeout)) return base::Fail(base::Error(kElevationTooLong));
    return std::unexpected(run.error());
  }
  // pkexec: 126 the user dismissed the prompt, 127 not authorised.
  if (exe.ends_with("/pkexec") && (run->code == 126 || run->code == 127))
    return base::Fail(base::Error("No diste permiso. Vuelve a intentarlo y elige Sí."));
  return run->code;
}

}  // namespace vantrel::platform
