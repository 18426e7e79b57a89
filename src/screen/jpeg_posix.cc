// JPEG through libjpeg-turbo's TurboJPEG API.
#include <turbojpeg.h>

#include <cstring>
#include <string>

#include "screen/jpeg.h"

namespace vantrel::screen {
namespace {

std::string tjText(tjhandle h) { return tjGetErrorStr2(h); }

// Owns one compressor and one decompressor handle plus the output buffer; errors are read back
// from the handle whose call failed.
class turboCodec final : public JPEGCodec {
 public:
  turboCodec(tjhandle c, tjhandle d) : c_(c), d_(d) {}
  ~turboCodec() override {
    if (buf_) tjFree(buf_);
    tjDestroy(c_);
    tjDestroy(d_);
  }

  base::Result<std::span<const std::uint8_t>> Encode(const std::uint8_t* rgba, int w, int h, size_t stride,
                                                     int quality) override {
    if (w <= 0 || h <= 0) return base::Failf("screen: jpeg: empty picture {}x{}", w, h);
    // One buffer, grown to the largest picture seen, serves every encoding:
    // TurboJPEG writes into it without reallocating.
    unsigned long need = tjBufSize(w, h, TJSAMP_420);
    // The buffer only grows: after a 1920x1080 picture, a 640x480 one reuses it as it is. Growing
    // frees the old block first, so a span from an earlier Encode dies here.
    if (need > cap_) {
      if (buf_) tjFree(buf_);
      buf_ = tjAlloc(static_cast<int>(need));
      if (!buf_) {
        // With the capacity back at zero, the next call tries to allocate again instead of writing
        // through null.
        cap_ = 0;
        return base::Failf("screen: jpeg: no memory for {} bytes", need);
      }
      cap_ = need;
    }
    // Goes in as the room available and comes back as the length of the JPEG.
    unsigned long size = cap_;
    if (tjCompress2(c_, rgba, w, static_cast<int>(stride), h, TJPF_RGBX, &buf_, &size, TJSAMP_420, quality,
                    TJFLAG_NOREALLOC) != 0) {
      return base::Failf("screen: jpeg: {}", tjText(c_));
    }
    return std::span<const std::uint8_t>(buf_, size);
  }

  base::Result<std::pair<int, int>> Size(std::span<const std::uint8_t> jpeg) override {
    int w = 0, h = 0, samp = 0, cs = 0;
    if (jpeg.empty() || tjDecompressHeader3(d_, jpeg.data(), jpeg.size(), &w, &h, &samp, &cs) != 0) {
      return base::Failf("screen: jpeg header: {}", tjText(d_));
    }
    return std::pair{w, h};
  }

  base::Status Decode(std::span<const std::uint8_t> jpeg, Image& out) override {
    // The header's size must be known first, because the decoder writes straight into the pixels:
    // 640x480 needs rows of 2560 bytes, 1228800 in all.
    auto size = Size(jpeg);
    if (!size) return base::Fail(size.error());
    auto [w, h] = *size;
    if (w <= 0 || h <= 0) return base::Failf("screen: jpeg: empty picture {}x{}", w, h);
    out.Resize(w, h);
    if (tjDecompress2(d_, jpeg.data(), jpeg.size(), out.Pix.data(), w, static_cast<int>(out.Stride()), h,
                      TJPF_RGBA, 0) != 0) {
      // By now `out` already has the new size, so its former picture is lost even on failure.
      return base::Failf("screen: jpeg: {}", tjText(d_));
    }
    return {};
  }

 private:
  tjhandle c_, d_;
  unsigned char* buf_ = nullptr;
  unsigned long cap_ = 0;
};

}  // namespace

JPEGCodec::~JPEGCodec() = default;

base::Result<std::unique_ptr<JPEGCodec>> NewJPEGCodec() {
  tjhandle c = tjInitCompress();
  tjhandle d = tjInitDecompress();
  // Either handle may have started without the other, so whichever exists is released here.
  if (!c || !d) {
    if (c) tjDestroy(c);
    if (d) tjDestroy(d);
    return base::Failf("screen: jpeg: {}", tjGetErrorStr2(nullptr));
  }
  // From here the codec owns both handles and its destructor frees them.
  return std::unique_ptr<JPEGCodec>(new turboCodec(c, d));
}

}  // namespace vantrel::screen
