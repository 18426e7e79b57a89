// The shell's places (the data folder and the log file) and what happens
// before the options are read.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/install.h"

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

// What the arguments ask for before option parsing.
struct StartupArgs {
  bool uninstall = false;  // "--uninstall"
  bool install = false;    // "--install" (systems with that command)
  // The program stays where it was started: VANTREL_PORTABLE is "1", or an
  // option other than "--installed" and "--wait-pid=" was given.
  bool portable = false;
  std::vector<std::string> waitPids;  // each "--wait-pid=" value, in order
};
// `portableEnv`: the value of VANTREL_PORTABLE, or none when unset.
StartupArgs readStartupArgs(const std::vector<std::string>& args,
                            std::optional<std::string_view> portableEnv);

// Runs before option parsing (arguments without the program name): screen
// scaling, "--uninstall" (and "--install" where the system has it),
// waiting for a previous copy, installing this copy and starting the
// installed one. A value means: end now with that status.
std::optional<int> platformStartup(const std::vector<std::string>& args, const platform::Carried& carried);

}  // namespace vantrel::cmd
