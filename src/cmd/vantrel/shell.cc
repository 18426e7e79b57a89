/*
 * Settles what happens before the options are parsed, names the data folder, and opens the log
 * inside it. platformStartup runs first on the raw arguments and may end the process; setupLog
 * comes later, once the caller knows it is the single running copy, because it may rename a log
 * that another copy is writing. The returned LogFile owns the stream, while the logger's sink only
 * borrows it.
 */
#include "cmd/vantrel/shell.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/file.h"
#include "base/log.h"
#include "platform/desktop.h"

namespace vantrel::cmd {

namespace fs = std::filesystem;

namespace {
// Checked only when the log is opened, so a file can grow past it during one run.
constexpr std::uintmax_t kMaxLog = 2 * 1024 * 1024;

// An environment variable as a path (wide on Windows, so that folders with
// any letters in their names work).
fs::path env(const char* name) {
#ifdef _WIN32
  std::wstring wname(name, name + std::char_traits<char>::length(name));
  const wchar_t* v = ::_wgetenv(wname.c_str());
  return v ? fs::path(v) : fs::path();
#else
  const char* v = std::getenv(name);
  return v ? fs::path(v) : fs::path();
#endif
}
}  // namespace

std::string defaultDataDir() {
#ifdef _WIN32
  fs::path base = env("LOCALAPPDATA");
  // The variable is tested before joining, since an empty one would yield a relative
  // "AppData/Local".
  if (base.empty() && !env("USERPROFILE").empty()) base = env("USERPROFILE") / "AppData" / "Local";
#else
  fs::path base = env("XDG_DATA_HOME");
  if (base.empty() && !env("HOME").empty()) base = env("HOME") / ".local" / "share";
#endif
  // An empty answer, not a relative "Vantrel" folder; run() ends the program on it.
  if (base.empty()) return "";
  return (base / "Vantrel").string();
}

// The sink holds the raw stream, so it is cleared before fclose. Clearing f_ makes the
// destructor's later call do nothing.
void LogFile::Close() {
  if (!f_) return;
  base::SetLogSink(nullptr);
  std::fclose(f_);
  f_ = nullptr;
}

LogFile setupLog(const std::string& dataDir) {
  fs::path path = fs::path(dataDir) / "vantrel.log";
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // A missing log sets ec and skips this; exactly 2 MiB stays.
  if (!ec && size > kMaxLog) {
    fs::path old = path;
    old += ".old";
    fs::rename(path, old, ec);
    // Should the existing ".old" block the rename, it is removed and the move tried once more. A
    // second failure is ignored and the large log is appended to.
    if (ec) {
      fs::remove(old, ec);
      fs::rename(path, old, ec);
    }
  }
  // Made with mode 0600 before it is opened for appending, so it is never
  // readable by others, not even for a moment.
  if (!fs::exists(path, ec) && !base::WriteFile(path, std::string_view(), 0600)) return LogFile();
#ifdef _WIN32
  std::FILE* f = ::_wfopen(path.c_str(), L"ab");
#else
  std::FILE* f = std::fopen(path.c_str(), "ab");
#endif
  if (!f) return LogFile();
  // Flushing each line keeps it even if the process then crashes.
  base::SetLogSink([f](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  });
  return LogFile(f);
}

StartupArgs readStartupArgs(const std::vector<std::string>& args,
                            std::optional<std::string_view> portableEnv) {
  StartupArgs r;
  r.portable = portableEnv && *portableEnv == "1";
  constexpr std::string_view kWaitPid = "--wait-pid=";
  for (const auto& a : args) {
    if (a == "--uninstall") r.uninstall = true;
    if (a == "--install") r.install = true;
    if (a.starts_with(kWaitPid)) {
      // "--wait-pid=4242" yields "4242", kept as text.
      r.waitPids.push_back(a.substr(kWaitPid.size()));
    } else if (!a.empty() && a.front() == '-' && a != "--installed") {
      // Any option other than these keeps the program where it is.
      r.portable = true;
    }
  }
  return r;
}

// The order matters: "--uninstall" wins over "--install", and previous copies are waited for
// before selfInstall runs.
std::optional<int> platformStartup(const std::vector<std::string>& args, const platform::Carried& carried) {
  platform::setDPIAware();
  const char* env = std::getenv("VANTREL_PORTABLE");
  StartupArgs s = readStartupArgs(args, env ? std::optional<std::string_view>(env) : std::nullopt);
  if (s.uninstall) {
    platform::uninstall(carried);
    return 0;
  }
  if (s.install && platform::hasInstallCommand()) {
    if (auto st = platform::installForUser(carried); !st) {
      std::fprintf(stderr, "Vantrel: %s\n", st.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  for (const auto& pid : s.waitPids) platform::waitForProcess(pid);
  if (!s.portable && platform::selfInstall(carried)) return 0;
  return std::nullopt;
}

}  // namespace vantrel::cmd
