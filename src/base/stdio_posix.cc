/*
 * Wraps file descriptors 0 and 1 as one stream, retrying calls that a signal interrupts and
 * turning system errors into the stream's own. The mutex guards only the closed flag and is not
 * held during read or write, so a blocked call does not keep Close waiting for it.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/stdio.h"

namespace vantrel::base {

namespace {

class stdioStream final : public Stream {
 public:
  Result<size_t> Read(MutableByteSpan buf) override {
    if (closed()) return Fail(ErrClosed);
    if (buf.empty()) return size_t{0};
    for (;;) {
      ssize_t n = ::read(0, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Fail(ErrEOF);
      if (errno == EINTR) continue;
      return Failf("read standard input: {}", std::strerror(errno));
    }
  }
  Result<size_t> Write(ByteSpan buf) override {
    if (closed()) return Fail(ErrClosed);
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::write(1, buf.data() + done, buf.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Seen as an error because StdioStream ignores SIGPIPE, whose default action ends the
        // process.
        if (errno == EPIPE) return Fail(ErrClosedPipe);
        return Failf("write standard output: {}", std::strerror(errno));
      }
      // write may take fewer bytes than offered, so the loop goes on from done.
      done += static_cast<size_t>(n);
    }
    return buf.size();
  }
  Status Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrClosed);
    closed_ = true;
    ::close(0);
    ::close(1);
    return {};
  }

 private:
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace

StreamPtr StdioStream() {
  ::signal(SIGPIPE, SIG_IGN);
  return std::make_shared<stdioStream>();
}

}  // namespace vantrel::base
