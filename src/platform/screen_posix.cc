// The X11 screen: capture of the root window through MIT-SHM (XGetImage
// when the server cannot share memory with us), input through XTest. The
// source and the sink each hold a display connection of their own, since
// they are used from different threads.
// Our header goes before Xlib, whose macros (Status, None, Bool) would
// break it.
#include "platform/screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vantrel::platform {
namespace {

// Xlib's default error handler ends the process; ours counts the errors
// per connection, so a call can tell that it failed.
std::mutex gErrMu;
std::map<Display*, unsigned long> gErrors;

int onXError(Display* d, XErrorEvent*) {
  std::lock_guard lk(gErrMu);
  ++gErrors[d];
  return 0;
}

unsigned long errorsOf(Display* d) {
  std::lock_guard lk(gErrMu);
  return gErrors[d];
}

Display* openDisplay() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(onXError); });
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  return XOpenDisplay(name);
}

void closeDisplay(Display* d) {
  XCloseDisplay(d);
  std::lock_guard lk(gErrMu);
  gErrors.erase(d);
}

// Left and right of a mask, for pixels that are not plain 0x00RRGGBB.
int shiftOf(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

class xScreen final : public screen::Source {
 public:
  explicit xScreen(Display* d) : dpy_(d), root_(DefaultRootWindow(d)) { shmOK_ = XShmQueryExtension(d); }
  ~xScreen() override { Close(); }

  void Close() {
    if (!dpy_) return;
    freeImage();
    closeDisplay(dpy_);
    dpy_ = nullptr;
  }

  base::Result<const screen::Image*> Capture() override {
    if (!dpy_) return base::Fail(base::Error("screen: X: the screen was given back"));
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, root_, &a)) return base::Fail(base::Error("screen: X: no root window"));
    if (a.width <= 0 || a.height <= 0) return base::Failf("screen: X: screen of {}x{}", a.width, a.height);
    if (!img_ || a.width != w_ || a.height != h_) {
      freeImage();
      w_ = a.width;
      h_ = a.height;
      if (shmOK_ && !makeShm(a)) shmOK_ = false;
      out_.Resize(w_, h_);
    }
    XImage* src = img_;
    if (src) {
      unsigned long before = errorsOf(dpy_);
      if (!XShmGetImage(dpy_, root_, src, 0, 0, AllPlanes) || errorsOf(dpy_) != before) {
        return base::Fail(base::Error("screen: X: XShmGetImage failed"));
      }
    } else {
      src = XGetImage(dpy_, root_, 0, 0, w_, h_, AllPlanes, ZPixmap);
      if (!src) return base::Fail(base::Error("screen: X: XGetImage failed"));
    }
    convert(*src);
    if (src != img_) XDestroyImage(src);
    return &out_;
  }

 private:
  bool makeShm(const XWindowAttributes& a) {
    XImage* im = XShmCreateImage(dpy_, a.visual, a.depth, ZPixmap, nullptr, &shm_, w_, h_);
    if (!im) return false;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(im->bytes_per_line) * h_, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(im);
      return false;
    }
    shm_.shmaddr = im->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    unsigned long before = errorsOf(dpy_);
    bool ok = shm_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy_, &shm_);
    XSync(dpy_, False);
    // Marked for removal at once: it goes when both sides detached, even
    // if this process dies.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!ok || errorsOf(dpy_) != before) {
      if (shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
      im->data = nullptr;
      XDestroyImage(im);
      return false;
    }
    img_ = im;
    return true;
  }

  void freeImage() {
    if (!img_) return;
    XShmDetach(dpy_, &shm_);
    XSync(dpy_, False);
    shmdt(shm_.shmaddr);
    img_->data = nullptr;
    XDestroyImage(img_);
    img_ = nullptr;
  }

  void convert(XImage& im) {
    const int w = std::min(w_, im.width), h = std::min(h_, im.height);
    const bool plain = im.bits_per_pixel == 32 && im.byte_order == LSBFirst && im.red_mask == 0xff0000 &&
                       im.green_mask == 0xff00 && im.blue_mask == 0xff;
    const int rs = shiftOf(im.red_mask), gs = shiftOf(im.green_mask), bs = shiftOf(im.blue_mask);
    for (int y = 0; y < h; ++y) {
      std::uint8_t* o = out_.Row(y);
      if (plain) {
        const auto* p =
            reinterpret_cast<const std::uint8_t*>(im.data + static_cast<size_t>(y) * im.bytes_per_line);
        for (int x = 0; x < w; ++x, p += 4, o += 4) {
          o[0] = p[2];
          o[1] = p[1];
          o[2] = p[0];
          o[3] = 255;
        }
        continue;
      }
      for (int x = 0; x < w; ++x, o += 4) {
        unsigned long v = XGetPixel(&im, x, y);
        o[0] = static_cast<std::uint8_t>(((v & im.red_mask) >> rs) * 255 / std::max(1ul, im.red_mask >> rs));
        o[1] =
            static_cast<std::uint8_t>(((v & im.green_mask) >> gs) * 255 / std::max(1ul, im.green_mask >> gs));
        o[2] =
            static_cast<std::uint8_t>(((v & im.blue_mask) >> bs) * 255 / std::max(1ul, im.blue_mask >> bs));
        o[3] = 255;
      }
    }
  }

  Display* dpy_;
  Window root_;
  bool shmOK_ = false;
  XShmSegmentInfo shm_{};
  XImage* img_ = nullptr;
  int w_ = 0, h_ = 0;
  screen::Image out_;
};

// Windows virtual-key codes of the page's keys, as X keysyms.
KeySym keysymOfVK(std::uint32_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 112 && vk <= 123) return XK_F1 + (vk - 112);
  switch (vk) {
    case 8:
      return XK_BackSpace;
    case 9:
      return XK_Tab;
    case 13:
      return XK_Return;
    case 16:
      return XK_Shift_L;
    case 17:
      return XK_Control_L;
    case 18:
      return XK_Alt_L;
    case 20:
      return XK_Caps_Lock;
    case 27:
      return XK_Escape;
    case 32:
      return XK_space;
    case 33:
      return XK_Prior;
    case 34:
      return XK_Next;
    case 35:
      return XK_End;
    case 36:
      return XK_Home;
    case 37:
      return XK_Left;
    case 38:
      return XK_Up;
    case 39:
      return XK_Right;
    case 40:
      return XK_Down;
    case 45:
      return XK_Insert;
    case 46:
      return XK_Delete;
    case 91:
      return XK_Super_L;
    default:
      return NoSymbol;
  }
}

// The keysym that types one character: Latin-1 keysyms are the code point
// itself, every other character has the Unicode keysym 0x01000000 + code.
KeySym keysymOfChar(char32_t c) {
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10FFFF) return NoSymbol;
  if (c <= 0xff) return c;
  return 0x01000000 | c;
}

// The code points of UTF-8 text; broken sequences are skipped.
std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      ++i;
      continue;
    }
    char32_t c = n == 1 ? b : b & (0x7f >> n);
    bool ok = true;
    for (int k = 1; k < n; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb >> 6) != 2) ok = false;
      c = (c << 6) | (cb & 0x3f);
    }
    if (ok) out.push_back(c);
    i += ok ? n : 1;
  }
  return out;
}

// Keycodes without any keysym are lent to the characters the keyboard
// layout has no key for. The keymap belongs to the whole X server, so the
// spare keycodes are shared out among this process's sinks.
std::mutex gSpareMu;
std::set<int> gSpareTaken;

// Every operation waits until the server has taken its events, so input
// is applied in the order it came, before whatever the next one does.
class xSink final : public screen::Sink {
 public:
  explicit xSink(Display* d) : dpy_(d) {
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    if (map) {
      std::lock_guard lk(gSpareMu);
      for (int kc = min; kc <= max; ++kc) {
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && map[(kc - min) * per + i] == NoSymbol;
        if (empty && gSpareTaken.insert(kc).second) free_.push_back(kc);
      }
      XFree(map);
    }
  }
  ~xSink() override { Close(); }

  void Close() {
    if (!dpy_) return;
    // The lent keycodes go back to having no keysym.
    for (auto& [sym, kc] : bound_) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(dpy_, kc, 1, &none, 1);
    }
    XSync(dpy_, False);
    {
      std::lock_guard lk(gSpareMu);
      for (auto& [sym, kc] : bound_) gSpareTaken.erase(kc);
      for (int kc : free_) gSpareTaken.erase(kc);
    }
    bound_.clear();
    free_.clear();
    closeDisplay(dpy_);
    dpy_ = nullptr;
  }

  void Move(int x, int y) override {
    if (!dpy_) return;
    moveTo(x, y);
    XSync(dpy_, False);
  }
  void Button(int x, int y, std::uint8_t button, bool down) override {
    if (!dpy_) return;
    moveTo(x, y);
    // X numbers the middle button 2 and the right one 3.
    unsigned b = button == 2 ? 3 : button == 3 ? 2 : 1;
    XTestFakeButtonEvent(dpy_, b, down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }
  void Scroll(int x, int y, int amount) override {
    if (!dpy_) return;
    moveTo(x, y);
    unsigned b = amount > 0 ? 4 : 5;  // 4: wheel away from the user
    for (int i = 0; i < std::abs(amount); ++i) {
      XTestFakeButtonEvent(dpy_, b, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
    }
    XSync(dpy_, False);
  }
  void Key(std::uint32_t code, bool down) override {
    KeySym ks = keysymOfVK(code & 0xFFFF);
    if (!dpy_ || ks == NoSymbol) return;
    KeyCode kc = XKeysymToKeycode(dpy_, ks);
    if (kc == 0) kc = lend(ks);
    if (kc == 0) return;
    XTestFakeKeyEvent(dpy_, kc, down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }
  void Text(std::string_view utf8) override {
    if (!dpy_) return;
    for (char32_t c : codePoints(utf8)) {
      KeySym ks = keysymOfChar(c);
      if (ks == NoSymbol) continue;
      // Return and Tab are on every layout and mean the same with Shift;
      // every other character goes through a key of its own that gives it
      // on both levels, so a Shift the technician holds changes nothing.
      KeyCode kc = ks == XK_Return || ks == XK_Tab ? XKeysymToKeycode(dpy_, ks) : lend(ks);
      if (kc == 0) continue;
      XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    }
    XSync(dpy_, False);
  }

 private:
  void moveTo(int x, int y) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy_, DefaultRootWindow(dpy_), &a) && a.width > 0 && a.height > 0) {
      // x = the width (a fraction of 1) is the last column.
      x = std::clamp(x, 0, a.width - 1);
      y = std::clamp(y, 0, a.height - 1);
    }
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
  }

  // A keycode that gives `ks` on both levels. A keysym stays bound until
  // its keycode is needed again, least recently used first: clients read
  // the new keymap lazily, after the key event, and must still find it.
  KeyCode lend(KeySym ks) {
    if (auto it = bound_.find(ks); it != bound_.end()) {
      std::erase(order_, ks);
      order_.push_back(ks);
      return static_cast<KeyCode>(it->second);
    }
    int kc;
    if (!free_.empty()) {
      kc = free_.back();
      free_.pop_back();
    } else if (!order_.empty()) {
      KeySym old = order_.front();
      order_.pop_front();
      kc = bound_[old];
      bound_.erase(old);
    } else {
      return 0;
    }
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(dpy_, kc, 2, syms, 1);
    bound_[ks] = kc;
    order_.push_back(ks);
    return static_cast<KeyCode>(kc);
  }

  Display* dpy_;
  std::vector<int> free_;
  std::map<KeySym, int> bound_;
  std::deque<KeySym> order_;
};

}  // namespace

bool ScreenAvailable() {
  Display* d = openDisplay();
  if (!d) return false;
  closeDisplay(d);
  return true;
}

base::Result<SharedScreen> OpenScreen() {
  Display* sd = openDisplay();
  if (!sd) return base::Fail(base::Error("screen: X: cannot open the display"));
  auto src = std::make_shared<xScreen>(sd);
  if (auto first = src->Capture(); !first) return base::Fail(first.error());
  int ev = 0, err = 0, maj = 0, min = 0;
  Display* id = openDisplay();
  if (!id) return base::Fail(base::Error("screen: X: cannot open the display"));
  if (!XTestQueryExtension(id, &ev, &err, &maj, &min)) {
    closeDisplay(id);
    return base::Fail(base::Error("screen: X: the display has no XTest"));
  }
  auto sink = std::make_shared<xSink>(id);
  SharedScreen s;
  s.source = src;
  s.sink = sink;
  s.release = [src, sink] {
    sink->Close();
    src->Close();
  };
  return s;
}

}  // namespace vantrel::platform
