// The Windows screen: GDI copies the whole virtual desktop (all monitors)
// into a DIB section that is kept while the desktop's size stays the same,
// and SendInput plays the technician's mouse and keyboard, one record per
// call.
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/screen.h"

namespace vantrel::platform {
namespace {

class gdiScreen final : public screen::Source {
 public:
  ~gdiScreen() override { Close(); }

  base::Result<const screen::Image*> Capture() override {
    std::lock_guard lk(mu_);
    if (auto st = ensure(); !st) return base::Fail(st.error());
    // SRCCOPY | CAPTUREBLT: layered windows are part of the picture.
    if (!BitBlt(memDC_, 0, 0, w_, h_, screenDC_, originX_, originY_, SRCCOPY | CAPTUREBLT)) {
      return base::Fail(base::Error("BitBlt falló"));
    }
    GdiFlush();
    const auto* src = static_cast<const std::uint8_t*>(bits_);
    std::uint8_t* dst = img_.Pix.data();
    const size_t n = static_cast<size_t>(w_) * static_cast<size_t>(h_);
    for (size_t i = 0; i < n; ++i, src += 4, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = 255;
    }
    return &img_;
  }

  void Close() {
    std::lock_guard lk(mu_);
    release();
  }

 private:
  base::Status ensure() {
    int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
    int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    if (w <= 0 || h <= 0) {
      x = y = 0;
      w = GetSystemMetrics(SM_CXSCREEN);
      h = GetSystemMetrics(SM_CYSCREEN);
    }
    if (w <= 0 || h <= 0) return base::Fail(base::Error("no se pudo leer el tamaño de la pantalla"));
    if (bitmap_ && w == w_ && h == h_) {
      originX_ = x;
      originY_ = y;
      return {};
    }
    release();
    originX_ = x;
    originY_ = y;
    w_ = w;
    h_ = h;
    screenDC_ = GetDC(nullptr);
    if (!screenDC_) return fail("GetDC falló");
    memDC_ = CreateCompatibleDC(screenDC_);
    if (!memDC_) return fail("CreateCompatibleDC falló");
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // rows top to bottom
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    bitmap_ = CreateDIBSection(memDC_, &bi, DIB_RGB_COLORS, &bits_, nullptr, 0);
    if (!bitmap_ || !bits_) return fail("CreateDIBSection falló");
    oldBitmap_ = SelectObject(memDC_, bitmap_);
    img_.Resize(w, h);
    return {};
  }

  base::Status fail(const char* text) {
    release();
    return base::Fail(base::Error(text));
  }

  void release() {
    if (memDC_ && oldBitmap_) SelectObject(memDC_, oldBitmap_);
    if (bitmap_) DeleteObject(bitmap_);
    if (memDC_) DeleteDC(memDC_);
    if (screenDC_) ReleaseDC(nullptr, screenDC_);
    screenDC_ = nullptr;
    memDC_ = nullptr;
    bitmap_ = nullptr;
    oldBitmap_ = nullptr;
    bits_ = nullptr;
    w_ = h_ = 0;
    img_ = screen::Image{};
  }

  std::mutex mu_;
  int originX_ = 0, originY_ = 0, w_ = 0, h_ = 0;
  HDC screenDC_ = nullptr;
  HDC memDC_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ oldBitmap_ = nullptr;
  void* bits_ = nullptr;
  screen::Image img_;
};

// Pixels of the captured picture as SendInput's absolute positions on the
// virtual desktop (0..65535 over each side).
std::pair<LONG, LONG> absXY(int x, int y) {
  int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (w < 1 || h < 1) {
    w = GetSystemMetrics(SM_CXSCREEN);
    h = GetSystemMetrics(SM_CYSCREEN);
  }
  if (w > 1 && h > 1) {
    return {static_cast<LONG>(static_cast<long long>(x) * 65535 / (w - 1)),
            static_cast<LONG>(static_cast<long long>(y) * 65535 / (h - 1))};
  }
  return {0, 0};
}

void sendMouse(int x, int y, DWORD flags, DWORD data) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  auto [dx, dy] = absXY(x, y);
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = data;
  // Every mouse event first moves the pointer to its place.
  in.mi.dwFlags = flags | MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE;
  SendInput(1, &in, sizeof(INPUT));
}

void sendKey(WORD vk, WORD scan, DWORD flags) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  SendInput(1, &in, sizeof(INPUT));
}

// Input that Windows refuses (a window of higher integrity) is lost
// silently: SendInput's result is not looked at.
class gdiSink final : public screen::Sink {
 public:
  void Move(int x, int y) override { sendMouse(x, y, 0, 0); }
  void Button(int x, int y, std::uint8_t b, bool down) override {
    DWORD f = b == 2   ? (down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP)
              : b == 3 ? (down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP)
                       : (down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP);
    sendMouse(x, y, f, 0);
  }
  void Scroll(int x, int y, int amount) override {
    sendMouse(x, y, MOUSEEVENTF_WHEEL, static_cast<DWORD>(amount * WHEEL_DELTA));
  }
  void Key(std::uint32_t code, bool down) override {
    sendKey(static_cast<WORD>(code & 0xFFFF), 0, down ? 0 : KEYEVENTF_KEYUP);
  }
  void Text(std::string_view utf8) override {
    if (utf8.empty()) return;
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return;
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    // UTF-16 units: a character above U+FFFF goes as its two surrogates.
    for (wchar_t u : w) {
      sendKey(0, static_cast<WORD>(u), KEYEVENTF_UNICODE);
      sendKey(0, static_cast<WORD>(u), KEYEVENTF_UNICODE | KEYEVENTF_KEYUP);
    }
  }
};

}  // namespace

bool ScreenAvailable() { return true; }

base::Result<SharedScreen> OpenScreen() {
  // Sizes in physical pixels, whatever the display scaling.
  SetProcessDPIAware();
  auto scr = std::make_shared<gdiScreen>();
  if (auto first = scr->Capture(); !first) {
    scr->Close();
    return base::Fail(first.error());
  }
  SharedScreen s;
  s.source = scr;
  s.sink = std::make_shared<gdiSink>();
  s.release = [scr] { scr->Close(); };
  return s;
}

}  // namespace vantrel::platform
