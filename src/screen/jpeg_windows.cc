// JPEG through the Windows Imaging Component. COM is started for the
// codec's thread when the codec is made and ended with it.
#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "screen/jpeg.h"

namespace vantrel::screen {
namespace {

// Releases a COM interface at the end of its scope.
template <typename T>
struct comPtr {
  // Null while nothing is owned, and the destructor then has nothing to release.
  T* p = nullptr;
  comPtr() = default;
  // Copying is off because two holders of one pointer would each call Release for a reference that
  // was counted once.
  comPtr(const comPtr&) = delete;
  comPtr& operator=(const comPtr&) = delete;
  ~comPtr() {
    if (p) p->Release();
  }
  // Gives a create call the slot to write its pointer into. It does not release what the slot held
  // before, so each holder is filled once.
  T** put() { return &p; }
  T* operator->() const { return p; }
};

// The cast to unsigned long makes the code print as its usual eight hex digits, such as 0x80004005
// for E_FAIL, and not as a negative number.
base::Error wicError(const char* what, HRESULT hr) {
  return base::Errorf("screen: jpeg: {} failed (0x{:08x})", what, static_cast<unsigned long>(hr));
}

// Owns one reference to the WIC factory and the COM start that goes with it. Encode works in
// buffers kept in the object, so one codec must not encode on two threads at once, and the span it
// returns holds only until the next Encode or the end of the codec.
class wicCodec final : public JPEGCodec {
 public:
  wicCodec(HRESULT comInit, IWICImagingFactory* f) : comInit_(comInit), f_(f) {}
  // The factory goes first, because CoUninitialize may unload the library its code lives in.
  // S_FALSE (COM was already running in this mode) counts as success and needs its CoUninitialize
  // too; a failed start must not be balanced. COM counts starts per thread, so the codec has to
  // end on the thread that made it.
  ~wicCodec() override {
    f_->Release();
    if (SUCCEEDED(comInit_)) CoUninitialize();
  }

  // Repacks the pixels as BGR, runs them through a WIC encoder into a memory stream and copies the
  // result to out_. The stride is the distance in bytes between source rows, so rgba may point at
  // a tile inside a wider picture.
  base::Result<std::span<const std::uint8_t>> Encode(const std::uint8_t* rgba, int w, int h, size_t stride,
                                                     int quality) override {
    if (w <= 0 || h <= 0) return base::Failf("screen: jpeg: empty picture {}x{}", w, h);
    // Rows are packed without padding: a tile 64 pixels wide takes 192 bytes a row. WritePixels is
    // given this same number as its stride.
    const size_t row = static_cast<size_t>(w) * 3;
    bgr_.resize(row * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* s = rgba + static_cast<size_t>(y) * stride;
      std::uint8_t* d = bgr_.data() + static_cast<size_t>(y) * row;
      for (int x = 0; x < w; ++x, s += 4, d += 3) {
        // Red and blue change places, and the fourth source byte, alpha, is dropped since JPEG has
        // none.
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
      }
    }
    comPtr<IStream> stream;
    // TRUE ties the memory block to the stream, which frees it on its last Release. That is why
    // the bytes are copied out before this method returns.
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.put());
    if (FAILED(hr)) return base::Fail(wicError("CreateStreamOnHGlobal", hr));
    comPtr<IWICBitmapEncoder> enc;
    if (FAILED(hr = f_->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, enc.put()))) {
      return base::Fail(wicError("CreateEncoder", hr));
    }
    if (FAILED(hr = enc->Initialize(stream.p, WICBitmapEncoderNoCache))) {
      return base::Fail(wicError("encoder Initialize", hr));
    }
    comPtr<IWICBitmapFrameEncode> frame;
    comPtr<IPropertyBag2> props;
    if (FAILED(hr = enc->CreateNewFrame(frame.put(), props.put())))
      return base::Fail(wicError("CreateNewFrame", hr));
    // Options have to be in the property bag before the frame's Initialize, which reads them.
    // ImageQuality is a float from 0 to 1, so a quality of 55 is written as 0.55.
    PROPBAG2 opt{};
    wchar_t name[] = L"ImageQuality";
    opt.pstrName = name;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R4;
    v.fltVal = static_cast<float>(quality) / 100.0f;
    (void)props->Write(1, &opt, &v);
    if (FAILED(hr = frame->Initialize(props.p))) return base::Fail(wicError("frame Initialize", hr));
    if (FAILED(hr = frame->SetSize(static_cast<UINT>(w), static_cast<UINT>(h)))) {
      return base::Fail(wicError("SetSize", hr));
    }
    // SetPixelFormat may put another format into fmt, the nearest one the encoder takes. Any
    // change is refused, because WritePixels would then read the BGR bytes wrongly.
    WICPixelFormatGUID fmt = GUID_WICPixelFormat24bppBGR;
    if (FAILED(hr = frame->SetPixelFormat(&fmt)) || !IsEqualGUID(fmt, GUID_WICPixelFormat24bppBGR)) {
      return base::Fail(wicError("SetPixelFormat", hr));
    }
    if (FAILED(hr = frame->WritePixels(static_cast<UINT>(h), static_cast<UINT>(row),
                                       static_cast<UINT>(bgr_.size()), bgr_.data()))) {
      return base::Fail(wicError("WritePixels", hr));
    }
    // The frame is committed before its encoder; only after both does the stream hold a finished
    // JPEG.
    if (FAILED(hr = frame->Commit()) || FAILED(hr = enc->Commit())) return base::Fail(wicError("Commit", hr));
    HGLOBAL mem = nullptr;
    if (FAILED(hr = GetHGlobalFromStream(stream.p, &mem)))
      return base::Fail(wicError("GetHGlobalFromStream", hr));
    STATSTG st{};
    if (FAILED(hr = stream->Stat(&st, STATFLAG_NONAME))) return base::Fail(wicError("Stat", hr));
    // The length comes from the stream, since the memory block behind it can be larger than what
    // was written.
    const size_t n = static_cast<size_t>(st.cbSize.QuadPart);
    const void* p = GlobalLock(mem);
    if (!p) return base::Fail(base::Error("screen: jpeg: GlobalLock failed"));
    out_.assign(static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
    GlobalUnlock(mem);
    return std::span<const std::uint8_t>(out_);
  }

  // Opens the picture and asks its frame for the size without copying any pixels, so a caller can
  // turn down a large one before Decode sizes an image for it.
  base::Result<std::pair<int, int>> Size(std::span<const std::uint8_t> jpeg) override {
    comPtr<IWICBitmapDecoder> dec;
    comPtr<IWICBitmapFrameDecode> frame;
    if (auto st = open(jpeg, dec, frame); !st) return base::Fail(st.error());
    UINT w = 0, h = 0;
    if (HRESULT hr = frame->GetSize(&w, &h); FAILED(hr)) return base::Fail(wicError("GetSize", hr));
    return std::pair{static_cast<int>(w), static_cast<int>(h)};
  }

  base::Status Decode(std::span<const std::uint8_t> jpeg, Image& out) override {
    comPtr<IWICBitmapDecoder> dec;
    comPtr<IWICBitmapFrameDecode> frame;
    if (auto st = open(jpeg, dec, frame); !st) return st;
    UINT w = 0, h = 0;
    HRESULT hr = frame->GetSize(&w, &h);
    if (FAILED(hr) || w == 0 || h == 0 || w > 0xFFFF || h > 0xFFFF)
      return base::Fail(wicError("GetSize", hr));
    comPtr<IWICBitmapSource> rgba;
    // JPEG frames come in several pixel layouts, such as gray or 24-bit BGR; the converter turns
    // each into the RGBA order that Image uses.
    if (FAILED(hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame.p, rgba.put()))) {
      return base::Fail(wicError("WICConvertBitmapSource", hr));
    }
    // CopyPixels writes straight into this buffer, so it is sized first; when the copy fails, out
    // has already been changed.
    out.Resize(static_cast<int>(w), static_cast<int>(h));
    if (FAILED(hr = rgba->CopyPixels(nullptr, static_cast<UINT>(out.Stride()),
                                     static_cast<UINT>(out.Pix.size()), out.Pix.data()))) {
      return base::Fail(wicError("CopyPixels", hr));
    }
    return {};
  }

 private:
  // A decoder on the bytes; only JPEG is taken, whatever else WIC reads.
  base::Status open(std::span<const std::uint8_t> jpeg, comPtr<IWICBitmapDecoder>& dec,
                    comPtr<IWICBitmapFrameDecode>& frame) {
    // InitializeFromMemory takes its length as a DWORD, so a longer span could not be passed on
    // whole.
    if (jpeg.empty() || jpeg.size() > 0xFFFFFFFFu) return base::Fail(base::Error("screen: jpeg: no picture"));
    comPtr<IWICStream> s;
    HRESULT hr = f_->CreateStream(s.put());
    if (FAILED(hr)) return base::Fail(wicError("CreateStream", hr));
    // The stream reads the caller's bytes in place, so they must stay alive as long as dec and
    // frame are used. The decoder keeps its own reference to the stream, which lets s go at the
    // end of this method.
    if (FAILED(
            hr = s->InitializeFromMemory(const_cast<BYTE*>(jpeg.data()), static_cast<DWORD>(jpeg.size())))) {
      return base::Fail(wicError("InitializeFromMemory", hr));
    }
    if (FAILED(hr = f_->CreateDecoderFromStream(s.p, nullptr, WICDecodeMetadataCacheOnDemand, dec.put()))) {
      return base::Fail(wicError("jpeg header", hr));
    }
    GUID container{};
    if (FAILED(hr = dec->GetContainerFormat(&container)) ||
        !IsEqualGUID(container, GUID_ContainerFormatJpeg)) {
      return base::Fail(base::Error("screen: jpeg: not a JPEG"));
    }
    if (FAILED(hr = dec->GetFrame(0, frame.put()))) return base::Fail(wicError("GetFrame", hr));
    return {};
  }

  HRESULT comInit_;
  IWICImagingFactory* f_;
  // Kept between calls so that encoding many tiles reuses the same memory; out_ is what the span
  // from Encode points into.
  std::vector<std::uint8_t> bgr_, out_;
};

}  // namespace

JPEGCodec::~JPEGCodec() = default;

base::Result<std::unique_ptr<JPEGCodec>> NewJPEGCodec() {
  // A thread that already runs COM in another mode still gets its factory.
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IWICImagingFactory* f = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(&f));
  if (FAILED(hr)) {
    // No codec exists yet to end COM later, so a start that succeeded is undone here.
    if (SUCCEEDED(init)) CoUninitialize();
    return base::Fail(wicError("CoCreateInstance(WICImagingFactory)", hr));
  }
  return std::unique_ptr<JPEGCodec>(new wicCodec(init, f));
}

}  // namespace vantrel::screen
