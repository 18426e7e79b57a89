/*
 * Wraps the C library's stdout as a write-only byte stream for both the POSIX and the Windows
 * build.
 */
#include "stdio.h"

#include <cstdio>

namespace vantrel::linktool {

namespace {

class Out final : public base::Stream {
 public:
  base::Result<size_t> Read(base::MutableByteSpan) override { return base::Fail(base::ErrNotSupported); }
  base::Result<size_t> Write(base::ByteSpan buf) override {
    // Flushing belongs to the write: success means the bytes have left the C buffer.
    if (std::fwrite(buf.data(), 1, buf.size(), stdout) != buf.size() || std::fflush(stdout) != 0) {
      return base::Fail(base::Error("standard output: write failed"));
    }
    return buf.size();
  }
  base::Status Close() override {
    std::fflush(stdout);
    return {};
  }
};

}  // namespace

base::StreamPtr StdoutStream() { return std::make_shared<Out>(); }

Interrupts::~Interrupts() = default;

}  // namespace vantrel::linktool
