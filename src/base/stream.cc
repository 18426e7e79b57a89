/*
 * Builds whole-buffer reads, copying and cancellation on top of the Stream interface. ReadFull and
 * Copy rely on Read returning at least one byte or an error, as a run of zero counts would keep
 * them looping.
 */
#include "base/stream.h"

namespace vantrel::base {

Stream::~Stream() = default;

Status ReadFull(Stream& s, MutableByteSpan buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = s.Read(buf.subspan(got));
    if (!n) {
      if (Is(n.error(), ErrEOF)) return Fail(got == 0 ? ErrEOF : ErrUnexpectedEOF);
      return Fail(n.error());
    }
    got += *n;
  }
  return {};
}

Status WriteAll(Stream& s, ByteSpan buf) {
  // An empty buffer succeeds without reaching Write, even on a closed stream.
  if (buf.empty()) return {};
  auto n = s.Write(buf);
  if (!n) return Fail(n.error());
  return {};
}

Result<std::uint64_t> Copy(Stream& dst, Stream& src) {
  std::vector<std::uint8_t> buf(32 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return total;
      return Fail(n.error());
    }
    auto w = WriteAll(dst, ByteSpan(buf.data(), *n));
    if (!w) return Fail(w.error());
    total += *n;
  }
}

Context::Registration CloseOnDone(const ContextPtr& ctx, StreamPtr s) {
  return ctx->OnDone([s = std::move(s)] { (void)s->Close(); });
}

}  // namespace vantrel::base
