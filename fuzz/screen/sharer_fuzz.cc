// Feeds arbitrary bytes to the sharer as the viewer's messages: every input
// event is decoded and handed to the sink or ignored, and Serve ends with
// the end of the input, never a crash.
#include <cstdint>
#include <cstring>

#include "screen/screen.h"

namespace {

using namespace vantrel;

// Reads the fuzzer's bytes, then reports the end; the sharer's messages are
// dropped.
class InputStream : public base::Stream {
 public:
  InputStream(const std::uint8_t* d, size_t n) : d_(d), n_(n) {}
  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    if (pos_ == n_) return base::Fail(base::ErrEOF);
    size_t k = std::min({buf.size(), n_ - pos_, size_t{13}});
    std::memcpy(buf.data(), d_ + pos_, k);
    pos_ += k;
    return k;
  }
  base::Result<size_t> Write(base::ByteSpan buf) override { return buf.size(); }
  base::Status Close() override { return {}; }

 private:
  const std::uint8_t* d_;
  size_t n_, pos_ = 0;
};

class StillScreen : public screen::Source {
 public:
  StillScreen() { img_.Resize(130, 70); }
  base::Result<const screen::Image*> Capture() override { return &img_; }

 private:
  screen::Image img_;
};

// Checks what a sink may rely on: positions inside 0..size (inclusive).
class CheckingSink : public screen::Sink {
 public:
  void Button(int x, int y, std::uint8_t, bool) override { check(x, y); }
  void Key(std::uint32_t, bool) override {}
  void Move(int x, int y) override { check(x, y); }
  void Scroll(int x, int y, int) override { check(x, y); }
  void Text(std::string_view t) override {
    if (t.size() > screen::kMaxText) __builtin_trap();
  }

 private:
  static void check(int x, int y) {
    if (x < 0 || x > 130 || y < 0 || y > 70) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  (void)screen::decodeInput(base::ByteSpan(data, size));
  auto in = std::make_shared<InputStream>(data, size);
  StillScreen src;
  CheckingSink sink;
  base::Signal never;
  (void)screen::Serve(in, src, sink, never, {.FPS = 1000});
  return 0;
}
