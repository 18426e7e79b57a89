#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "stdio.h"

namespace vantrel::linktool {

namespace {

using namespace std::chrono_literals;

// ReadFile on a pipe returns what has arrived; the C library's fread would
// wait for the whole buffer. A ReadFile blocked in another thread is ended
// by cancelling that thread's synchronous I/O.
class In final : public base::Stream {
 public:
  In() : h_(::GetStdHandle(STD_INPUT_HANDLE)) {}
  ~In() override {
    if (thread_) ::CloseHandle(thread_);
  }

  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    if (buf.empty()) return size_t{0};
    {
      std::lock_guard lk(mu_);
      if (closed_) return base::Fail(base::ErrClosed);
      if (thread_) ::CloseHandle(thread_);
      thread_ = nullptr;
      if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &thread_, 0,
                             FALSE, DUPLICATE_SAME_ACCESS)) {
        thread_ = nullptr;
      }
      reading_ = true;
    }
    DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 20));
    DWORD got = 0;
    BOOL ok = ::ReadFile(h_, buf.data(), want, &got, nullptr);
    DWORD e = ok ? 0 : ::GetLastError();
    bool closed = false;
    {
      std::lock_guard lk(mu_);
      reading_ = false;
      closed = closed_;
      left_.notify_all();
    }
    if (closed) return base::Fail(base::ErrClosed);
    if (!ok) {
      // The writer of a pipe closed its end.
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return base::Fail(base::ErrEOF);
      return base::Failf("standard input: Windows error {}", e);
    }
    if (got == 0) return base::Fail(base::ErrEOF);
    return static_cast<size_t>(got);
  }
  base::Result<size_t> Write(base::ByteSpan) override { return base::Fail(base::ErrNotSupported); }
  base::Status Close() override {
    std::unique_lock lk(mu_);
    closed_ = true;  // a second Close tries again and tells the same
    // A cancel that comes just before the reader enters ReadFile finds
    // nothing to cancel, so it is tried a few times. Some handles cannot be
    // cancelled at all (under Wine, a Unix pipe as standard input): the
    // caller then learns that the read goes on.
    for (int tries = 0; reading_ && thread_ && tries < 5; ++tries) {
      if (!::CancelSynchronousIo(thread_) && ::GetLastError() != ERROR_NOT_FOUND) break;
      left_.wait_for(lk, 20ms, [&] { return !reading_; });
    }
    if (reading_) return base::Fail(base::Error("standard input: a blocked read could not be ended"));
    return {};
  }

 private:
  HANDLE h_;
  std::mutex mu_;
  std::condition_variable left_;
  HANDLE thread_ = nullptr;
  bool reading_ = false;
  bool closed_ = false;
};

std::atomic<base::Signal*> g_interrupted{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (base::Signal* s = g_interrupted.load()) s->Fire();
      return TRUE;
    default:
      return FALSE;
  }
}

class windowsInterrupts final : public Interrupts {
 public:
  base::Status Start() {
    g_interrupted = &fired_;
    if (!::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
      g_interrupted = nullptr;
      return base::Failf("console handler: Windows error {}", ::GetLastError());
    }
    started_ = true;
    return {};
  }
  ~windowsInterrupts() override {
    if (started_) ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    g_interrupted = nullptr;
  }

 private:
  bool started_ = false;
};

}  // namespace

void BinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

base::StreamPtr StdinStream() { return std::make_shared<In>(); }

base::Result<std::unique_ptr<Interrupts>> Interrupts::Watch() {
  auto w = std::make_unique<windowsInterrupts>();
  if (auto st = w->Start(); !st) return base::Fail(st.error());
  return std::unique_ptr<Interrupts>(std::move(w));
}

}  // namespace vantrel::linktool
