// The Linux layer of the desktop program: one copy per data folder, and
// the page shown in a browser's app-mode window.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::platform::posix {

// The window's size (the browser keeps no minimum size of its own).
inline constexpr int kWindowWidth = 1120;
inline constexpr int kWindowHeight = 760;

// The single-instance lock: "vantrel.lock" in the data folder (0600), held
// with an advisory lock for the life of the process, so that a copy that
// ended in any way (a crash included) leaves nothing stale behind. While it
// shows a window the holder keeps its page address in the file, for a
// second start to open.
class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // The lock, or nothing when another process holds it. Failing to make or
  // open the file is an error.
  static base::Result<std::unique_ptr<InstanceLock>> Acquire(const std::filesystem::path& dataDir);
  // The address the holder of the lock published; empty when none (it has
  // no window, or is still starting).
  static std::string PublishedAddress(const std::filesystem::path& dataDir);

  // Keeps `address` in the file (replacing what was there).
  base::Status Publish(const std::string& address);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// The first browser with an app mode found on `path` (a PATH value):
// chromium, then Chrome, Edge and Brave under their usual names. Empty when
// there is none.
std::string FindAppBrowser(const std::string& path);

// The program `name` in an absolute folder of PATH; empty when none.
std::string onPathForTools(std::string_view name);

// The browser's arguments for the window: the page in app mode, the window
// size, a profile of its own in `profileDir`, and no sandbox when running
// as root (chromium refuses to start as root with it).
std::vector<std::string> AppBrowserArgs(const std::string& address, const std::filesystem::path& profileDir,
                                        bool root);

// How the window ended.
enum class WindowEnd {
  kClosed,       // the user closed the browser window
  kInterrupted,  // Ctrl+C or SIGTERM (the browser is then closed too)
};

// Shows `address` and returns when the program is to shut down. The
// browser found on PATH runs in app mode with its profile in "webview" in
// the data folder; closing its window ends the program. Without one (or
// when it fails), "xdg-open" opens the page in the default browser, and
// without that the address is printed; the program then keeps serving
// until it is interrupted. A browser that ends with success while another
// one runs on the same profile (left over from an earlier run) handed the
// page to it, whose windows are not ours to watch: the program also keeps
// serving until interrupted.
// Call CatchInterrupts first.
WindowEnd RunWindow(const std::string& address, const std::filesystem::path& dataDir);

// Opens `address` again for a second start: the same browser with the
// same profile (which hands it to the running window's browser), or
// xdg-open. Does not wait for it.
void OpenAgain(const std::string& address, const std::filesystem::path& dataDir);

}  // namespace vantrel::platform::posix
