// Feeds arbitrary bytes to the viewer as the sharer's messages: sizes,
// tiles, JPEGs and cursors must be applied or ignored, never crash, hang or
// allocate past the limits; the whole picture is asked for at the end.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/pipe.h"
#include "screen/screen.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace vantrel;
  auto [a, b] = base::Pipe(1 << 16);
  {
    screen::Client c(b);
    // In pieces of varying size, so messages split across reads too.
    for (size_t pos = 0, step = 1; pos < size; pos += step, step = step * 3 % 61 + 1) {
      size_t n = std::min(step, size - pos);
      if (!base::WriteAll(*a, base::ByteSpan(data + pos, n))) break;
    }
    (void)a->CloseWrite();
    // The reading task has taken everything once it ends.
    (void)c.WaitVersion(UINT64_MAX, std::chrono::seconds(30));
    (void)c.CurrentJPEG(0);
    (void)c.Size();
  }
  (void)a->Close();
  return 0;
}
