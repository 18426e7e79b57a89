// The shell's places: the data folder and the log file.
#pragma once

#include <cstdio>
#include <string>

namespace vantrel::cmd {

// LOCALAPPDATA\Vantrel on Windows; $XDG_DATA_HOME/Vantrel or
// ~/.local/share/Vantrel elsewhere. Empty when none can be named.
std::string defaultDataDir();

// The open log file; closing it points the logger back at standard error.
class LogFile {
 public:
  LogFile() = default;
  explicit LogFile(std::FILE* f) : f_(f) {}
  LogFile(LogFile&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
  LogFile& operator=(LogFile&&) = delete;
  ~LogFile() { Close(); }
  bool IsOpen() const { return f_ != nullptr; }
  void Close();

 private:
  std::FILE* f_ = nullptr;
};

// "vantrel.log" in the folder, moved aside to "vantrel.log.old" first when
// larger than 2 MiB; opened for appending (mode 0600) and made the target of
// every log line. When it cannot be opened the log stays on standard error.
LogFile setupLog(const std::string& dataDir);

}  // namespace vantrel::cmd
