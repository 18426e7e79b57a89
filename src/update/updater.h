// The updater of the installed program: a background task that fetches the
// signed manifest, downloads a newer executable beside the running one as
// "Vantrel.new.exe" (checking its exact size and SHA-256 digest while it
// arrives, so that a download that does not match is deleted and nothing
// unverified is ever started), waits until nobody is connected, swaps the
// executables through "Vantrel.old.exe" and starts the new one with
// "--installed --wait-pid=<this process>".
//
// Only the installed copy updates: a copy that runs from any other folder,
// or a build whose version is "dev", starts no task and contacts nobody.
// Every refusal is logged ("vantrel: update check: ..." or "vantrel:
// update: ...") and leaves the installed executable as it was.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "update/settings.h"

namespace vantrel::update {

inline constexpr char kNewName[] = "Vantrel.new.exe";
inline constexpr char kOldName[] = "Vantrel.old.exe";

// Starts a program (full path) with arguments in a working folder, without
// waiting for it; it gets this process's standard streams and environment
// and no other open handle.
using StartFn = std::function<base::Status(const std::string& exe, const std::vector<std::string>& args,
                                           const std::string& dir)>;
base::Status StartProgram(const std::string& exe, const std::vector<std::string>& args,
                          const std::string& dir);
// This process's id.
long CurrentPid();

struct Fetched {
  std::string Path;  // the verified download; empty: no update
  std::string Version;
};

// One check: the manifest (404: no update), its signature and fields, the
// version against s.Version, and when newer the download beside exePath.
// `ctx` (optional) ends the requests early.
base::Result<Fetched> fetchUpdate(const Settings& s, const std::filesystem::path& exePath,
                                  const base::ContextPtr& ctx = nullptr);

// The swap: exePath becomes "Vantrel.old.exe" and newPath takes its name
// (when that fails the old executable is put back); then releaseInstance
// (so that the new copy can take the single-instance lock) and the new copy
// is started. An error means this process goes on running.
base::Status applyUpdate(const std::filesystem::path& exePath, const std::filesystem::path& newPath,
                         std::string_view oldVersion, std::string_view newVersion,
                         const std::function<void()>& releaseInstance, const StartFn& start);

// Removes "Vantrel.old.exe" beside exePath, if there is one (errors ignored).
void removeLeftover(const std::filesystem::path& exePath);

struct UpdaterOptions {
  Settings settings;
  // The running executable; empty: this process's own.
  std::string exePath;
  // The install folder: only a copy running from it (ignoring letter case)
  // updates.
  std::string installDir;
  // Whether anybody is connected (the engine's Busy); none: never.
  std::function<bool()> busy;
  // Called after a successful swap, before the process ends (the engine's
  // Close).
  std::function<void()> closeEngine;
  // Gives up the single-instance lock just before the new copy starts.
  std::function<void()> releaseInstance;
  // Starts the new copy (default StartProgram).
  StartFn start;
  // Ends this process once the new copy is starting (default: status 0 at
  // once, after flushing the output). Tests replace it.
  std::function<void()> exit;
};

class Updater {
 public:
  virtual ~Updater();  // stops the task and waits for it
  // Ends the task's waits and its request in flight; later calls do nothing.
  virtual void Stop() = 0;
  // Whether a task was started (the installed copy of a real version).
  virtual bool Active() const = 0;
};

// The shell calls this once the engine and the page are up, and destroys
// (or stops) the result at shutdown. In the installed copy it first removes
// the leftover of the previous update.
std::unique_ptr<Updater> startUpdater(UpdaterOptions o);

}  // namespace vantrel::update
