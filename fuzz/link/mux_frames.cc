// Feeds arbitrary bytes to a mux session as the frames its peer sent: the
// session must end cleanly (or keep running) whatever arrives, and never
// hold more than its windows allow.
#include <cstdint>

#include "feed.h"
#include "mux/mux.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace vantrel;
  if (size == 0) return 0;
  // The first byte picks the side, so both parity rules are reached.
  bool initiator = data[0] & 1;
  auto feed = std::make_shared<fuzz::Feed>(data + 1, size - 1);
  auto sess = mux::Session::New(feed, initiator);
  // Take a stream the peer opened and read from it, to reach the window
  // bookkeeping of a reader.
  auto s = sess->Accept();
  if (s) {
    std::uint8_t buf[70000];
    for (int i = 0; i < 4; ++i) {
      if (!(*s)->Read(buf)) break;
    }
    (void)(*s)->Close();
  }
  sess->Done().Wait();
  sess->Close();
  return 0;
}
