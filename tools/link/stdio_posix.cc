/*
 * Reads standard input and collects interrupts, both in a way that another thread can end. A read
 * waits in poll on descriptor 0 and on a pipe, and Close writes a byte to that pipe. The interrupt
 * signals are blocked first and then taken by one task in sigwait, which the destructor wakes with
 * SIGUSR1.
 */
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "stdio.h"

namespace vantrel::linktool {

namespace {

// Waits for standard input or for Close, which writes to a pipe of its own:
// a read(2) blocked in another thread cannot be ended otherwise.
class In final : public base::Stream {
 public:
  In() {
    // -1 marks a failed pipe: Read then refuses to start, since nothing could end its wait.
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  }
  ~In() override {
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    if (buf.empty()) return size_t{0};
    if (wake_[0] < 0) return base::Fail(base::Error("standard input: no pipe for closing"));
    for (;;) {
      if (closed_) return base::Fail(base::ErrClosed);
      pollfd fds[2] = {{0, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Failf("standard input: poll: {}", std::strerror(errno));
      }
      // Looked at before descriptor 0, so that closing wins over input that arrived at the same
      // time.
      if (fds[1].revents != 0) return base::Fail(base::ErrClosed);
      ssize_t n = ::read(0, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::Fail(base::ErrEOF);
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Failf("standard input: {}", std::strerror(errno));
    }
  }
  base::Result<size_t> Write(base::ByteSpan) override { return base::Fail(base::ErrNotSupported); }
  base::Status Close() override {
    std::lock_guard lk(mu_);
    // Only the first Close writes, so the pipe never holds more than one byte and the write cannot
    // block on a full pipe.
    if (closed_.exchange(true)) return {};
    if (wake_[1] >= 0) {
      char b = 0;
      while (::write(wake_[1], &b, 1) < 0 && errno == EINTR) {
      }
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::atomic<bool> closed_{false};
  int wake_[2] = {-1, -1};
};

class posixInterrupts final : public Interrupts {
 public:
  base::Status Start() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR1);  // the destructor's knock
    // Threads started later inherit this mask; in a thread without it a signal would take its
    // default action instead of waiting for sigwait.
    if (int e = pthread_sigmask(SIG_BLOCK, &set_, nullptr); e != 0) {
      return base::Failf("block signals: {}", std::strerror(e));
    }
    try {
      task_ = std::jthread([this] { run(); });
    } catch (const std::system_error& e) {
      return base::Failf("cannot start the signal task: {}", e.what());
    }
    return {};
  }
  ~posixInterrupts() override {
    // No task runs when Start failed, and Watch then destroys the object.
    if (!task_.joinable()) return;
    // Set before the knock: run must find it true when sigwait returns, or it would wait again and
    // the join would hang.
    stopping_ = true;
    pthread_kill(task_.native_handle(), SIGUSR1);
    task_.join();
  }

 private:
  void run() {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) return;
      if (stopping_) return;
      if (sig != SIGUSR1) fired_.Fire();
    }
  }

  sigset_t set_{};
  std::atomic<bool> stopping_{false};
  std::jthread task_;
};

}  // namespace

void BinaryStdio() {}

base::StreamPtr StdinStream() { return std::make_shared<In>(); }

base::Result<std::unique_ptr<Interrupts>> Interrupts::Watch() {
  auto w = std::make_unique<posixInterrupts>();
  if (auto st = w->Start(); !st) return base::Fail(st.error());
  return std::unique_ptr<Interrupts>(std::move(w));
}

}  // namespace vantrel::linktool
