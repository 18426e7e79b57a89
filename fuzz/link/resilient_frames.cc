// Feeds arbitrary bytes to a resilient connection as its first link: the
// frame reader and the sequence rules must reject what is malformed without
// allocating by lengths from the wire or delivering data out of order.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

#include "base/context.h"
#include "feed.h"
#include "resilient/resilient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace vantrel;
  using namespace std::chrono_literals;
  {
    // The frame readers alone: the block reader hands out exactly the frames
    // and the error of the one that reads frame by frame.
    fuzz::Feed feed(data, size), blockFeed(data, size);
    resilient::FrameReader block(blockFeed);
    for (;;) {
      auto f = resilient::ReadFrame(feed);
      auto g = block.Next();
      if (static_cast<bool>(f) != static_cast<bool>(g)) __builtin_trap();
      if (!f) {
        if (f.error().Text() != g.error().Text()) __builtin_trap();
        break;
      }
      if (f->payload.size() > resilient::kMaxChunk) __builtin_trap();
      if (f->type != g->type || f->value != g->value ||
          !std::equal(f->payload.begin(), f->payload.end(), g->payload.begin(), g->payload.end())) {
        __builtin_trap();
      }
    }
  }
  // The whole connection over one link that carries the input.
  auto linkEnded = std::make_shared<base::Signal>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto feed = std::make_shared<fuzz::Feed>(data, size);
  resilient::Options o;
  o.Redial = [feed, linkEnded, calls](const base::ContextPtr&) -> base::Result<base::StreamPtr> {
    if (calls->fetch_add(1) == 0) return base::StreamPtr(feed);
    linkEnded->Fire();
    return base::Fail(base::Error("fuzz: no second link"));
  };
  o.Heartbeat = 1h;
  auto c = resilient::Conn::New(base::Context::Background(), o);
  if (!c) __builtin_trap();
  // The link ends with the input: either the connection fails (a protocol
  // error) or it redials.
  auto reader = std::make_shared<base::Signal>();
  std::uint64_t got = 0;
  std::thread t([&] {
    std::uint8_t buf[4096];
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n) break;
      got += *n;
    }
    reader->Fire();
  });
  base::WaitAny({linkEnded.get(), reader.get()});
  (*c)->Close();
  t.join();
  // Nothing can be delivered beyond what the input carried.
  if (got > size) __builtin_trap();
  return 0;
}
