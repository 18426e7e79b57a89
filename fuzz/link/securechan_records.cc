// Feeds records to the secure channel's record reader. The first byte picks
// the form: raw bytes as they come, or pieces sealed with the right key and
// counter (each piece: a length byte, a flag byte, then the plaintext) so
// that the fuzzer also reaches what lies past authentication.
#include <cstdint>

#include "base/bytes.h"
#include "feed.h"
#include "securechan/securechan.h"

namespace {

using namespace vantrel;

const base::Bytes kKey(32, 0x5c);

base::Bytes Build(const std::uint8_t* data, size_t size) {
  auto gcm = crypto::Aes256Gcm::New(kKey);
  base::Bytes out;
  std::uint64_t ctr = 0;
  size_t i = 0;
  while (i + 2 <= size) {
    size_t n = std::min<size_t>(data[i], size - i - 2);
    std::uint8_t flags = data[i + 1];
    base::ByteSpan plain(data + i + 2, n);
    i += 2 + n;
    auto sealed = gcm->Seal(securechan::detail::NonceFor(flags & 1 ? ctr + 1 : ctr), plain);
    ++ctr;
    if (flags & 2 && !sealed->empty()) (*sealed)[flags % sealed->size()] ^= 0x80;
    base::Bytes len(4);
    base::PutU32(len.data(), static_cast<std::uint32_t>(sealed->size() + (flags & 4 ? 1 : 0)));
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), sealed->begin(), sealed->end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  base::Bytes input = data[0] & 1 ? Build(data + 1, size - 1) : base::Bytes(data + 1, data + size);
  auto feed = std::make_shared<fuzz::Feed>(input.data(), input.size());
  auto c = securechan::Conn::WithKeys(feed, kKey, kKey);
  if (!c) __builtin_trap();
  std::uint8_t buf[1000];
  size_t got = 0;
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n) break;
    if (*n == 0 || *n > sizeof buf) __builtin_trap();
    got += *n;
  }
  if (got > input.size()) __builtin_trap();
  return 0;
}
