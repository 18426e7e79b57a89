#include "stdio.h"

#include <cstdio>

namespace vantrel::linktool {

namespace {

class In final : public base::Stream {
 public:
  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    if (buf.empty()) return 0;
    size_t n = std::fread(buf.data(), 1, buf.size(), stdin);
    if (n > 0) return n;
    if (std::ferror(stdin)) return base::Fail(base::Error("standard input: read failed"));
    return base::Fail(base::ErrEOF);
  }
  base::Result<size_t> Write(base::ByteSpan) override { return base::Fail(base::ErrNotSupported); }
  base::Status Close() override { return {}; }
};

class Out final : public base::Stream {
 public:
  base::Result<size_t> Read(base::MutableByteSpan) override { return base::Fail(base::ErrNotSupported); }
  base::Result<size_t> Write(base::ByteSpan buf) override {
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

base::StreamPtr StdinStream() { return std::make_shared<In>(); }
base::StreamPtr StdoutStream() { return std::make_shared<Out>(); }

}  // namespace vantrel::linktool
