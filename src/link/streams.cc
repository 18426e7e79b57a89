#include "link/streams.h"

#include <system_error>
#include <thread>

namespace vantrel::link {

namespace {

void endWriting(base::Stream& s) {
  if (s.HasCloseWrite()) {
    (void)s.CloseWrite();
  } else {
    (void)s.Close();
  }
}

void copyThenEnd(base::Stream& dst, base::Stream& src) {
  (void)base::Copy(dst, src);
  endWriting(dst);
}

}  // namespace

void pipe(const base::StreamPtr& a, const base::StreamPtr& b) {
  std::jthread back;
  try {
    back = std::jthread([&] { copyThenEnd(*a, *b); });
  } catch (const std::system_error&) {
    (void)a->Close();
    (void)b->Close();
    return;
  }
  copyThenEnd(*b, *a);
  back.join();
  (void)a->Close();
  (void)b->Close();
}

void sendBye(const StreamOpener& open, std::string_view text, base::Duration wait) {
  auto s = open("bye");
  if (!s) return;
  base::StreamPtr bye = *s;
  if (!base::WriteAll(*bye, text) || !bye->CloseWrite()) {
    (void)bye->Close();
    return;
  }
  // The other side ends the stream once it has read the goodbye; past the
  // wait we go without its answer.
  base::Signal drained;
  std::jthread reader;
  try {
    reader = std::jthread([&] {
      std::uint8_t buf[512];
      while (bye->Read(buf)) {
      }
      drained.Fire();
    });
  } catch (const std::system_error&) {
    (void)bye->Close();
    return;
  }
  (void)drained.Wait(wait);
  (void)bye->Close();
  reader.join();
}

std::string readBye(base::Stream& s, size_t limit) {
  std::string out;
  std::uint8_t buf[512];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    auto n = s.Read(base::MutableByteSpan(buf, want));
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

}  // namespace vantrel::link
