/*
 * Cuts a payload into CAN frames and puts received frames back together. Segment writes the length
 * into the first byte or two and the data behind it; Reassembly::Take reads both back, keeping one
 * partial message per identifier between calls. Single frames need no such state and go through
 * SinglePayload at once.
 */
#include "vci/isotp.h"

#include <algorithm>

namespace vantrel::vci::isotp {

namespace {

constexpr size_t kFrameBytes = 8;

void pad(Bytes& d) {
  if (d.size() < kFrameBytes) d.resize(kFrameBytes, 0x00);
}

}  // namespace

std::optional<std::uint8_t> KindOf(base::ByteSpan frame) {
  if (frame.empty()) return std::nullopt;
  return static_cast<std::uint8_t>(frame[0] >> 4);
}

std::vector<Bytes> Segment(base::ByteSpan payload) {
  std::vector<Bytes> out;
  base::ByteSpan p = payload.first(std::min(payload.size(), kMaxPayload));
  size_t n = p.size();
  if (n < 8) {
    Bytes d{static_cast<std::uint8_t>(n)};
    d.insert(d.end(), p.begin(), p.end());
    pad(d);
    out.push_back(std::move(d));
    return out;
  }
  // The length is spread over two bytes: 20 (0x014) gives 10 14. The cut to kMaxPayload above
  // keeps n >> 8 within the low nibble, so it can't spill into the frame kind.
  Bytes first{static_cast<std::uint8_t>(0x10 | (n >> 8)), static_cast<std::uint8_t>(n & 0xFF)};
  first.insert(first.end(), p.begin(), p.begin() + 6);
  out.push_back(std::move(first));
  std::uint8_t sn = 1;
  for (size_t at = 6; at < n; at += 7) {
    Bytes d{static_cast<std::uint8_t>(0x20 | sn)};
    auto from = p.begin() + static_cast<std::ptrdiff_t>(at);
    d.insert(d.end(), from, from + static_cast<std::ptrdiff_t>(std::min<size_t>(7, n - at)));
    pad(d);
    out.push_back(std::move(d));
    sn = (sn + 1) % 16;
  }
  return out;
}

Bytes FlowControl() { return Bytes{0x30, 0, 0, 0, 0, 0, 0, 0}; }

std::optional<Bytes> SinglePayload(base::ByteSpan frame) {
  if (KindOf(frame) != kSingle) return std::nullopt;
  size_t dl = frame[0] & 0x0F;
  if (dl < 1 || frame.size() < dl + 1) return std::nullopt;
  return Bytes(frame.begin() + 1, frame.begin() + 1 + static_cast<std::ptrdiff_t>(dl));
}

Reassembly::Step Reassembly::Take(std::uint32_t id, base::ByteSpan d) {
  Step step;
  // KindOf yields at most 15, so the 0xFF put in for an empty frame matches no kind and falls to
  // the default.
  switch (KindOf(d).value_or(0xFF)) {
    case kSingle:
      step.message = SinglePayload(d);
      break;
    case kFirst:
      if (d.size() < 2) break;
      partial_[id] = partial{static_cast<size_t>((d[0] & 0x0F) << 8 | d[1]), Bytes(d.begin() + 2, d.end())};
      step.started = true;
      break;
    case kConsecutive: {
      auto it = partial_.find(id);
      if (it == partial_.end()) break;
      auto& a = it->second;
      a.buf.insert(a.buf.end(), d.begin() + 1, d.end());
      if (a.buf.size() >= a.want) {
        // Cuts off the padding of the last frame: with 8 bytes wanted, 6 + 7 = 13 have arrived and
        // 5 are dropped.
        a.buf.resize(a.want);
        step.message = std::move(a.buf);
        partial_.erase(it);
      }
      break;
    }
    default:
      break;
  }
  return step;
}

}  // namespace vantrel::vci::isotp
