#include "cmd/vantrel/shell.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/file.h"
#include "base/log.h"

namespace vantrel::cmd {

namespace fs = std::filesystem;

namespace {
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
  if (base.empty() && !env("USERPROFILE").empty()) base = env("USERPROFILE") / "AppData" / "Local";
#else
  fs::path base = env("XDG_DATA_HOME");
  if (base.empty() && !env("HOME").empty()) base = env("HOME") / ".local" / "share";
#endif
  if (base.empty()) return "";
  return (base / "Vantrel").string();
}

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
  if (!ec && size > kMaxLog) {
    fs::path old = path;
    old += ".old";
    fs::rename(path, old, ec);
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
  base::SetLogSink([f](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  });
  return LogFile(f);
}

}  // namespace vantrel::cmd
