// RGBA pictures and the JPEG codec the screen sharing runs on: one backend
// per OS (libjpeg-turbo's TurboJPEG on Linux, WIC on Windows) behind one
// small interface, so the protocol code never sees either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantrel::screen {

// An RGBA picture: 4 bytes per pixel, rows top to bottom, no padding.
struct Image {
  int W = 0, H = 0;
  std::vector<std::uint8_t> Pix;

  // Sets the size; the pixels are then unspecified (zero when new).
  void Resize(int w, int h) {
    W = w;
    H = h;
    Pix.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  }
  size_t Stride() const { return static_cast<size_t>(W) * 4; }
  std::uint8_t* Row(int y) { return Pix.data() + static_cast<size_t>(y) * Stride(); }
  const std::uint8_t* Row(int y) const { return Pix.data() + static_cast<size_t>(y) * Stride(); }
};

// Baseline JPEG encoding and decoding. A codec holds the OS library's state
// and reusable buffers: use it from one thread at a time (on Windows, from
// the thread that made it).
class JPEGCodec {
 public:
  virtual ~JPEGCodec();
  // Encodes w x h RGBA pixels (rows `stride` bytes apart; the fourth byte is
  // ignored) at quality 1..100. The bytes stay valid until the next call on
  // this codec.
  virtual base::Result<std::span<const std::uint8_t>> Encode(const std::uint8_t* rgba, int w, int h,
                                                             size_t stride, int quality) = 0;
  // The width and height the JPEG's header names, without decoding the
  // picture.
  virtual base::Result<std::pair<int, int>> Size(std::span<const std::uint8_t> jpeg) = 0;
  // Decodes into `out` (RGBA, alpha 255), resized to the picture. Callers
  // check Size first: this allocates what the header names.
  virtual base::Status Decode(std::span<const std::uint8_t> jpeg, Image& out) = 0;
};

// This platform's codec; fails when the OS library cannot be started.
base::Result<std::unique_ptr<JPEGCodec>> NewJPEGCodec();

}  // namespace vantrel::screen
