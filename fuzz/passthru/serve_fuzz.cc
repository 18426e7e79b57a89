// Feeds arbitrary bytes to the bus frame server on a practice car: every
// input must end serving cleanly or with an error, never crash or hang.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "passthru/passthru.h"
#include "vci/simcar.h"

namespace {

using namespace vantrel;

// Reads the fuzzer's bytes, then reports the end of the stream; replies
// are dropped.
class InputStream : public base::Stream {
 public:
  InputStream(const std::uint8_t* data, size_t size) : data_(data), size_(size) {}
  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    if (pos_ == size_) return base::Fail(base::ErrEOF);
    // Short reads, so that frames split across reads are exercised too.
    size_t n = std::min({buf.size(), size_ - pos_, size_t{7}});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(base::ByteSpan buf) override { return buf.size(); }
  base::Status Close() override { return {}; }

 private:
  const std::uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  auto car = vci::PracticeCar();
  // A last byte of 0xFF (a frame cut short anyway) makes the car a lost one.
  if (size > 0 && data[size - 1] == 0xFF) car->Gone = true;
  InputStream in(data, size);
  (void)passthru::Serve(in, *car);
  return 0;
}
