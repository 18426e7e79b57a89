// A recording's reader over any input. The first byte chooses how the rest
// arrives: 0 compresses it first (so the line parser sees the fuzzer's
// bytes), anything else hands it over as it is (the gzip reader sees them).
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "record/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace vantrel::record;
  if (size == 0) return 0;
  std::vector<std::uint8_t> bytes;
  if (data[0] == 0) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 9 + 16, 1, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
    bytes.resize(deflateBound(&z, size) + 64);
    z.next_in = const_cast<Bytef*>(data + 1);
    z.avail_in = static_cast<uInt>(size - 1);
    z.next_out = bytes.data();
    z.avail_out = static_cast<uInt>(bytes.size());
    deflate(&z, Z_FINISH);
    bytes.resize(z.total_out);
    deflateEnd(&z);
  } else {
    bytes.assign(data + 1, data + size);
  }
  Limits limits;
  limits.maxLine = 4096;
  auto r = Reader::FromBytes(std::move(bytes), limits);
  if (!r) return 0;
  for (int i = 0; i < 100000; i++) {
    auto l = (*r)->Next();
    if (!l) {
      if (vantrel::base::Is(l.error(), ErrBadLine)) continue;
      break;
    }
    if (!*l) break;
    (void)(*l)->json.dump();
  }
  return 0;
}
