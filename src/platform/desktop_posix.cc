#include "platform/desktop_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/pidfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/desktop.h"
#include "platform/interrupt.h"
#include "platform/spawn_posix.h"
#include "platform/tool.h"

extern char** environ;

namespace vantrel::platform::posix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockFile = "vantrel.lock";
constexpr std::string_view kPagePrefix = "http://127.0.0.1:";
// How long a browser is given to close after SIGTERM.
constexpr int kCloseMs = 5000;

// Starts `exe` with `args`, its standard streams on /dev/null, no other
// descriptor of ours, and the signal state of a fresh process (this one
// blocks and ignores signals the child must not). A new session when
// `detach`, so it outlives us untouched. -1 when it cannot be started.
pid_t spawn(const std::string& exe, const std::vector<std::string>& args, bool detach) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  FreshSignals attr(detach);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, attr.Get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    base::Logf("vantrel: window: {} did not start: {}", exe, std::strerror(rc));
    return -1;
  }
  return pid;
}

// Whether a chromium-like browser other than `exited` runs on the profile:
// its lock ("SingletonLock", a link to "host-pid") names a live process.
// A browser started on a profile in use hands its page to that one and
// ends at once.
bool profileInUse(const fs::path& profile, pid_t exited) {
  char target[256];
  ssize_t n = ::readlink((profile / "SingletonLock").c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string_view t(target, static_cast<size_t>(n));
  auto dash = t.rfind('-');
  if (dash == std::string_view::npos) return false;
  int pid = 0;
  auto [end, ec] = std::from_chars(t.data() + dash + 1, t.data() + t.size(), pid);
  if (ec != std::errc() || end != t.data() + t.size() || pid <= 0 || pid == exited) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// The program `name` on the search path; only absolute folders count, so
// a relative entry never runs something from the current folder.
std::string onPath(const std::string& path, std::string_view name) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string_view dir(path.data() + start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      fs::path p = fs::path(std::string(dir)) / std::string(name);
      if (executable(p)) return p.string();
    }
    start = end + 1;
  }
  return "";
}

std::string searchPath() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/local/bin:/usr/bin:/bin";
}

}  // namespace

std::string onPathForTools(std::string_view name) { return onPath(searchPath(), name); }

namespace {

// Waits for interrupts (SIGINT, SIGTERM; blocked by CatchInterrupts) and
// for children through descriptors poll can watch.
class waiter {
 public:
  waiter() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sfd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  }
  ~waiter() {
    if (sfd_ >= 0) ::close(sfd_);
  }
  bool ok() const { return sfd_ >= 0; }

  enum class What { kInterrupt, kChildEnded, kTimeout };
  // Until an interrupt, the end of `pidfd` (when not -1) or `ms` (-1: no
  // limit).
  What wait(int pidfd, int ms) {
    for (;;) {
      pollfd fds[2] = {{sfd_, POLLIN, 0}, {pidfd, POLLIN, 0}};
      int n = ::poll(fds, pidfd >= 0 ? 2 : 1, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return What::kTimeout;
      if (n < 0) return What::kInterrupt;  // cannot wait: treat as the end
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo si;
        (void)!::read(sfd_, &si, sizeof si);
        return What::kInterrupt;
      }
      return What::kChildEnded;
    }
  }

 private:
  int sfd_ = -1;
};

// Reaps `pid`; its wait status, or -1.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

std::string statusText(int status) {
  if (status < 0) return "unknown";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Opens the page in the default browser, or prints it when that cannot be
// done either; then serves until interrupted. xdg-open may run the
// browser in the foreground: it is reaped when it ends and left running
// at the end.
WindowEnd fallBack(const std::string& address, waiter& w) {
  std::string opener = onPath(searchPath(), "xdg-open");
  pid_t pid = opener.empty() ? -1 : spawn(opener, {address}, false);
  if (pid < 0) {
    std::fputs("Vantrel listo. Abre esta dirección en el navegador:\n", stdout);
    std::fputs((address + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  int pfd = pid > 0 ? static_cast<int>(::pidfd_open(pid, 0)) : -1;
  if (!w.ok()) {
    WaitForInterrupt();
  } else {
    while (w.wait(pfd, -1) == waiter::What::kChildEnded) {
      ::close(pfd);
      pfd = -1;
      reap(pid);
      pid = -1;
    }
  }
  if (pfd >= 0) ::close(pfd);
  return WindowEnd::kInterrupted;
}

}  // namespace

// ---- InstanceLock -------------------------------------------------------

InstanceLock::~InstanceLock() {
  // The address carries the page's token: it leaves with the process.
  (void)!::ftruncate(fd_, 0);
  ::close(fd_);  // releases the lock
}

base::Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(const fs::path& dataDir) {
  fs::path path = dataDir / kLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Failf("platform: {}: {}", path.string(), std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::unique_ptr<InstanceLock>();
    return base::Failf("platform: lock {}: {}", path.string(), std::strerror(e));
  }
  (void)::fchmod(fd, 0600);
  // What a copy that ended without tidying up left there.
  (void)!::ftruncate(fd, 0);
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

std::string InstanceLock::PublishedAddress(const fs::path& dataDir) {
  auto text = base::ReadTextFile(dataDir / kLockFile, 4096);
  if (!text) return "";
  std::string a(base::TrimSpace(*text));
  // Only the page of a copy of this program is opened from here.
  if (a.rfind(kPagePrefix, 0) != 0 || a.find_first_of(" \t\r\n") != std::string::npos) return "";
  return a;
}

base::Status InstanceLock::Publish(const std::string& address) {
  std::string line = address + "\n";
  if (::ftruncate(fd_, 0) != 0 ||
      ::pwrite(fd_, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    return base::Failf("platform: {}: {}", kLockFile, std::strerror(errno));
  }
  return {};
}

// ---- the window ---------------------------------------------------------

std::string FindAppBrowser(const std::string& path) {
  for (std::string_view name : {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome",
                                "microsoft-edge-stable", "microsoft-edge", "brave-browser"}) {
    if (auto p = onPath(path, name); !p.empty()) return p;
  }
  return "";
}

std::vector<std::string> AppBrowserArgs(const std::string& address, const fs::path& profileDir, bool root) {
  std::vector<std::string> args{
      "--app=" + address,
      "--window-size=" + std::to_string(kWindowWidth) + "," + std::to_string(kWindowHeight),
      "--user-data-dir=" + profileDir.string(),
      "--no-first-run",
      "--no-default-browser-check",
      // The page is Spanish on purpose: no offer to translate it.
      "--disable-features=Translate",
  };
  if (root) args.push_back("--no-sandbox");
  return args;
}

WindowEnd RunWindow(const std::string& address, const fs::path& dataDir) {
  waiter w;
  std::string browser = FindAppBrowser(searchPath());
  if (browser.empty()) {
    base::Logf("vantrel: window: no browser with an app mode; opening the page with xdg-open");
    return fallBack(address, w);
  }
  fs::path profile = dataDir / "webview";
  (void)base::MakeDirs(profile);
  pid_t pid = spawn(browser, AppBrowserArgs(address, profile, ::geteuid() == 0), false);
  if (pid < 0) return fallBack(address, w);
  base::Logf("vantrel: window: {} (pid {})", browser, pid);
  int pfd = static_cast<int>(::pidfd_open(pid, 0));
  if (!w.ok() || pfd < 0) {
    // Nothing to watch the window with: serve until interrupted.
    WaitForInterrupt();
    ::kill(pid, SIGTERM);
    reap(pid);
    if (pfd >= 0) ::close(pfd);
    return WindowEnd::kInterrupted;
  }
  if (w.wait(pfd, -1) == waiter::What::kInterrupt) {
    ::kill(pid, SIGTERM);
    if (w.wait(pfd, kCloseMs) != waiter::What::kChildEnded) ::kill(pid, SIGKILL);
    reap(pid);
    ::close(pfd);
    return WindowEnd::kInterrupted;
  }
  ::close(pfd);
  int status = reap(pid);
  if (status == 0 && profileInUse(profile, pid)) {
    base::Logf("vantrel: window: {} handed the page to a copy already running; serving until stopped",
               browser);
    WaitForInterrupt();
    return WindowEnd::kInterrupted;
  }
  if (status == 0) {
    base::Logf("vantrel: window: closed");
    return WindowEnd::kClosed;
  }
  base::Logf("vantrel: window: {} ended ({}); opening the page with xdg-open", browser, statusText(status));
  return fallBack(address, w);
}

void OpenAgain(const std::string& address, const fs::path& dataDir) {
  std::string browser = FindAppBrowser(searchPath());
  pid_t pid = -1;
  if (!browser.empty()) {
    pid = spawn(browser, AppBrowserArgs(address, dataDir / "webview", ::geteuid() == 0), true);
  }
  if (pid < 0) {
    std::string opener = onPath(searchPath(), "xdg-open");
    if (!opener.empty()) spawn(opener, {address}, true);
  }
}

}  // namespace vantrel::platform::posix

// ---- the program's desktop interface ------------------------------------

namespace vantrel::platform {

namespace {

// The single-instance lock, held until the process ends.
std::mutex heldMu;
std::unique_ptr<posix::InstanceLock> held;

}  // namespace

void setDPIAware() {}

bool singleInstance(const std::string& dataDir) {
  auto lock = posix::InstanceLock::Acquire(dataDir);
  if (!lock) {
    base::Logf("vantrel: single instance: {}", lock.error());
    return true;
  }
  if (!*lock) {
    // The first copy's window, opened again (nothing when it has none).
    std::string address = posix::InstanceLock::PublishedAddress(dataDir);
    if (!address.empty()) posix::OpenAgain(address, dataDir);
    return false;
  }
  std::lock_guard lk(heldMu);
  held = std::move(*lock);
  return true;
}

void waitForProcess(std::string_view pid) {
  long long n = 0;
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), n);
  if (ec != std::errc() || end != pid.data() + pid.size() || n <= 0 || n > INT_MAX) return;
  int fd = static_cast<int>(::pidfd_open(static_cast<pid_t>(n), 0));
  if (fd < 0) return;  // gone already
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 30000) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

int message(const std::string& title, const std::string& text, unsigned flags) {
  const bool question = flags == kMessageQuestionYesNo;
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  // Started from the desktop there is no terminal to read that: a dialog
  // where the desktop has one.
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  std::string zenity = posix::onPathForTools("zenity");
  if (::isatty(2) || ((!x || !*x) && (!w || !*w)) || zenity.empty()) return question ? 7 : 1;
  std::string kind = question ? "--question" : flags == kMessageError ? "--error" : "--info";
  auto run =
      runTool(zenity, {kind, "--no-markup", "--title=" + title, "--text=" + text}, std::chrono::minutes(30));
  if (question) return run && run->code == 0 ? kMessageYes : 7;
  return 1;
}

void fatal(const std::string& text) {
  base::LogLine(text);
  message("Vantrel", text, kMessageError);
  std::exit(1);
}

void runWindow(const std::string& address, const std::string& dataDir) {
  {
    std::lock_guard lk(heldMu);
    if (held) {
      if (auto st = held->Publish(address); !st) base::Logf("vantrel: single instance: {}", st.error());
    }
  }
  posix::RunWindow(address, dataDir);
  // No window to open again while shutting down, and the token leaves the
  // file even when the process ends without tidying up.
  std::lock_guard lk(heldMu);
  if (held) (void)held->Publish("");
}

}  // namespace vantrel::platform
