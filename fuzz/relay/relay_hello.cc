// A hello is read exactly: a good one re-encodes to the bytes it came from
// and leaves the rest unread; anything else is refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "relay/relay.h"

namespace {

using namespace vantrel;

// Reads from a fixed buffer, a few bytes at a time.
class SpanStream final : public base::Stream {
 public:
  SpanStream(const std::uint8_t* p, size_t n) : p_(p), n_(n) {}
  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    if (pos_ == n_) return base::Fail(base::ErrEOF);
    size_t k = std::min({buf.size(), n_ - pos_, size_t{5}});
    std::memcpy(buf.data(), p_ + pos_, k);
    pos_ += k;
    return k;
  }
  base::Result<size_t> Write(base::ByteSpan b) override { return b.size(); }
  base::Status Close() override { return {}; }
  size_t pos() const { return pos_; }

 private:
  const std::uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  SpanStream s(data, size);
  auto h = relay::ReadHello(s);
  if (!h) return 0;
  if (h->room.empty() || h->room.size() > relay::kMaxRoom || (h->role != 'I' && h->role != 'R')) std::abort();
  auto again = relay::EncodeHello(h->room, h->role);
  if (!again || again->size() != s.pos() || std::memcmp(again->data(), data, again->size()) != 0)
    std::abort();
  return 0;
}
