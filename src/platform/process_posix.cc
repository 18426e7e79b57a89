/*
 * Starts a child with posix_spawn over three socket pairs, one per standard stream, and wraps the
 * process id and this side's descriptors in a posixChild. Each sockEnd counts the calls between
 * enter and leave, so that its descriptor is not closed under a running call. Wait and Kill share
 * reaped_ under mu_, and the process id is signalled only before it is reaped. A second lock,
 * waitMu_, guards the stored result and is held while waiting, which leaves Kill free to run.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/process.h"
#include "platform/spawn_posix.h"

extern char** environ;

namespace vantrel::platform {

namespace {

// One end of a socket pair joined to a child's standard stream: unlike a
// pipe, a shutdown ends a read another task is blocked in, and a write to a
// child that is gone fails instead of raising SIGPIPE. The descriptor is
// closed once no call is using it.
class sockEnd final : public base::Stream {
 public:
  explicit sockEnd(int fd) : fd_(fd) {}
  ~sockEnd() override {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    auto fd = enter();
    if (!fd) return base::Fail(base::ErrClosed);
    if (buf.empty()) return leave(size_t{0});
    for (;;) {
      ssize_t n = ::recv(*fd, buf.data(), buf.size(), 0);
      if (n > 0) return leave(static_cast<size_t>(n));
      // Zero means that the child's side is closed or that Close here shut the socket down;
      // closed_ tells the two apart.
      if (n == 0) return leave(base::Fail(closedNow() ? base::ErrClosed : base::ErrEOF));
      if (errno == EINTR) continue;
      return leave(base::Failf("read from the child: {}", std::strerror(errno)));
    }
  }

  base::Result<size_t> Write(base::ByteSpan buf) override {
    auto fd = enter();
    if (!fd) return base::Fail(base::ErrClosed);
    // A stream socket may take only part of the buffer: if 3000 of 5000 bytes go, the next send
    // starts at 3000 with 2000 left. An error does not report how many bytes went before it.
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::send(*fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (closedNow()) return leave(base::Fail(base::ErrClosed));
        if (errno == EPIPE || errno == ECONNRESET) return leave(base::Fail(base::ErrClosedPipe));
        return leave(base::Failf("write to the child: {}", std::strerror(errno)));
      }
      done += static_cast<size_t>(n);
    }
    return leave(buf.size());
  }

  base::Status Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ErrClosed);
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // ends calls in flight; the child sees the end
    // With calls in flight the descriptor stays open until the last leave. Closed now, its number
    // could be given to another file while recv or send still uses it.
    if (busy_ == 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return {};
  }

 private:
  std::optional<int> enter() {
    std::lock_guard lk(mu_);
    if (closed_) return std::nullopt;
    ++busy_;
    return fd_;
  }
  template <typename T>
  T leave(T v) {
    std::lock_guard lk(mu_);
    if (--busy_ == 0 && closed_ && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return v;
  }
  bool closedNow() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  std::mutex mu_;
  int fd_;
  int busy_ = 0;
  bool closed_ = false;
};

class posixChild final : public Child {
 public:
  posixChild(pid_t pid, int in, int out, int err)
      : pid_(pid),
        in_(std::make_shared<sockEnd>(in)),
        out_(std::make_shared<sockEnd>(out)),
        err_(std::make_shared<sockEnd>(err)) {}
  ~posixChild() override {
    // Without Kill, Wait would block for as long as the child runs; Wait is still needed to reap
    // it.
    Kill();
    (void)Wait();
  }

  base::StreamPtr In() override { return in_; }
  base::StreamPtr Out() override { return out_; }
  base::StreamPtr Err() override { return err_; }

  base::Status Wait() override {
    std::lock_guard wl(waitMu_);
    if (!result_) {
      // Wait without reaping, so that Kill never signals a reused pid.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      int status = 0;
      {
        // waitid ran without this lock so that Kill could get in. The reap and reaped_ change
        // together under it, so Kill sees either an unreaped child or true.
        std::lock_guard lk(mu_);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
      }
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        result_ = base::Status{};
      } else if (WIFEXITED(status)) {
        result_ = base::Failf("exit status {}", WEXITSTATUS(status));
      } else if (WIFSIGNALED(status)) {
        result_ =
            base::Failf("signal: {}", WTERMSIG(status) == SIGKILL ? "killed" : strsignal(WTERMSIG(status)));
      } else {
        result_ = base::Failf("exit status {}", status);
      }
    }
    return *result_;
  }

  int ExitCode() override {
    // Blocks while a Wait is in progress, as that holds the same lock; before the first Wait the
    // answer is -1.
    std::lock_guard wl(waitMu_);
    return code_;
  }

  void Kill() override {
    std::lock_guard lk(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

 private:
  const pid_t pid_;
  std::mutex mu_;  // reaped_
  bool reaped_ = false;
  std::mutex waitMu_;  // result_
  std::optional<base::Status> result_;
  int code_ = -1;
  base::StreamPtr in_, out_, err_;
};

}  // namespace

Child::~Child() = default;

base::Result<std::unique_ptr<Child>> Child::Start(const std::string& exe,
                                                  const std::vector<std::string>& args) {
  int pairs[3][2];
  int made = 0;
  // made counts complete pairs only: if the third socketpair fails, it is 2 and four descriptors
  // are closed.
  auto closeAll = [&] {
    for (int i = 0; i < made; ++i) {
      ::close(pairs[i][0]);
      ::close(pairs[i][1]);
    }
  };
  for (; made < 3; ++made) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs[made]) != 0) {
      // Saved first, since close may change errno.
      int e = errno;
      closeAll();
      return base::Failf("start {}: {}", exe, std::strerror(e));
    }
  }
  // The child's ends: [i][1] becomes its descriptor i. Only the three
  // dup2 targets survive the exec (everything else is close-on-exec).
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&fa, pairs[i][1], i);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix::FreshSignals attr;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, attr.Get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error number instead of setting errno, so rc is what strerror gets.
  if (rc != 0) {
    closeAll();
    return base::Failf("start {}: {}", exe, std::strerror(rc));
  }
  // If this process kept the child's ends open, reads of its output would not see the end after
  // the child exits.
  for (int i = 0; i < 3; ++i) ::close(pairs[i][1]);
  // Half-close what this side never does, so each direction ends cleanly.
  ::shutdown(pairs[0][0], SHUT_RD);
  ::shutdown(pairs[1][0], SHUT_WR);
  ::shutdown(pairs[2][0], SHUT_WR);
  return std::unique_ptr<Child>(new posixChild(pid, pairs[0][0], pairs[1][0], pairs[2][0]));
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace vantrel::platform
