/*
 * Serves the process's standard handles as one stream through ReadFile and WriteFile. The handles
 * are taken once, when the object is made, so a later SetStdHandle does not affect it. The mutex
 * covers only the closed flag and is released before any transfer, so Close need not wait for a
 * blocked call to give it up.
 */
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "base/stdio.h"

namespace vantrel::base {

namespace {

class stdioStream final : public Stream {
 public:
  stdioStream() : in_(::GetStdHandle(STD_INPUT_HANDLE)), out_(::GetStdHandle(STD_OUTPUT_HANDLE)) {}

  Result<size_t> Read(MutableByteSpan buf) override {
    if (closed()) return Fail(ErrClosed);
    if (buf.empty()) return size_t{0};
    // ReadFile takes a 32-bit count, so the size is capped at 1 MiB before the cast; a larger
    // buffer just gets a short read.
    DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 20));
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(in_, buf.data(), want, &got, nullptr)) {
        DWORD e = ::GetLastError();
        // The writer of a pipe closed its end.
        if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return Fail(ErrEOF);
        return Failf("read standard input: Windows error {}", e);
      }
      if (got > 0) return static_cast<size_t>(got);
      // A zero-byte read is the end of a file; on a message pipe it can be
      // an empty message, but our parents use byte pipes.
      return Fail(ErrEOF);
    }
  }
  Result<size_t> Write(ByteSpan buf) override {
    if (closed()) return Fail(ErrClosed);
    size_t done = 0;
    while (done < buf.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(buf.size() - done, 1u << 20));
      DWORD wrote = 0;
      if (!::WriteFile(out_, buf.data() + done, chunk, &wrote, nullptr)) {
        DWORD e = ::GetLastError();
        // Both codes mean the pipe's reader is gone: ERROR_NO_DATA is reported while the pipe is
        // being closed.
        if (e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA) return Fail(ErrClosedPipe);
        return Failf("write standard output: Windows error {}", e);
      }
      done += wrote;
    }
    return buf.size();
  }
  Status Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrClosed);
    closed_ = true;
    ::CloseHandle(in_);
    ::CloseHandle(out_);
    return {};
  }

 private:
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  HANDLE in_;
  HANDLE out_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace

StreamPtr StdioStream() { return std::make_shared<stdioStream>(); }

}  // namespace vantrel::base
