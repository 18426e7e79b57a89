// The end-to-end screen tests' helper.
//
//   screen_probe window X Y W H RRGGBB
//     An X window of that colour, focused; prints "ready <window id>",
//     then "key <keysym hex>" for every key press and "button <n> <x> <y>"
//     for every button press in it, one line each, until killed.
//   screen_probe root RRGGBB
//     Paints the root window that colour, prints "ready", and keeps its
//     connection to the display until killed. A display whose server
//     resets when its last client leaves (Xvfb without -noreset) would
//     otherwise lose the colour as soon as the painting client is gone,
//     and show black.
//   screen_probe busy X Y W H
//     An X window repainted with fresh noise 15 times a second (every
//     tile changes each time, and noise compresses badly: a screen share
//     of it sends as much as it can); prints "ready", runs until killed.
//   screen_probe frame FILE [X Y RRGGBB]...
//     Decodes the last whole JPEG of a multipart picture stream saved in
//     FILE and checks each point's colour (within JPEG's error). Prints the
//     picture size and each mismatch; exit 0 only when all points match.
#include "screen/jpeg.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vantrel;

int window(int argc, char** argv) {
  if (argc != 7) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "probe: no display\n");
    return 1;
  }
  unsigned long colour = std::strtoul(argv[6], nullptr, 16);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), std::atoi(argv[2]), std::atoi(argv[3]),
                                 static_cast<unsigned>(std::atoi(argv[4])),
                                 static_cast<unsigned>(std::atoi(argv[5])), 0, 0, colour);
  XStoreName(d, w, "vantrel-probe");
  XSelectInput(d, w, ExposureMask | KeyPressMask | ButtonPressMask);
  XMapRaised(d, w);
  bool ready = false;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
    if (e.type == Expose && !ready) {
      ready = true;
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
      XSync(d, False);
      std::printf("ready %lu\n", w);
    } else if (e.type == KeyPress) {
      char buf[16];
      KeySym ks = NoSymbol;
      XLookupString(&e.xkey, buf, sizeof buf, &ks, nullptr);
      std::printf("key %lx\n", ks);
    } else if (e.type == ButtonPress) {
      std::printf("button %u %d %d\n", e.xbutton.button, e.xbutton.x, e.xbutton.y);
    }
    std::fflush(stdout);
  }
}

int root(int argc, char** argv) {
  if (argc != 3) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "probe: no display\n");
    return 1;
  }
  Window r = DefaultRootWindow(d);
  XSetWindowBackground(d, r, std::strtoul(argv[2], nullptr, 16));
  XClearWindow(d, r);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);  // none asked for: this only waits
  }
}

int busy(int argc, char** argv) {
  if (argc != 6) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "probe: no display\n");
    return 1;
  }
  const unsigned w = static_cast<unsigned>(std::atoi(argv[4])), h = static_cast<unsigned>(std::atoi(argv[5]));
  const int scr = DefaultScreen(d);
  Window win =
      XCreateSimpleWindow(d, DefaultRootWindow(d), std::atoi(argv[2]), std::atoi(argv[3]), w, h, 0, 0, 0);
  XStoreName(d, win, "vantrel-probe-busy");
  XMapRaised(d, win);
  XSync(d, False);
  GC gc = DefaultGC(d, scr);
  // A 32-bit image of noise, refilled every time (xorshift: cheap, never
  // the same twice).
  std::vector<std::uint32_t> px(static_cast<size_t>(w) * h);
  XImage* img = XCreateImage(d, DefaultVisual(d, scr), static_cast<unsigned>(DefaultDepth(d, scr)), ZPixmap,
                             0, reinterpret_cast<char*>(px.data()), w, h, 32, 0);
  if (!img) {
    std::fprintf(stderr, "probe: no image\n");
    return 1;
  }
  std::uint32_t x = 2463534242u;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    for (auto& p : px) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      p = x & 0xFFFFFF;
    }
    XPutImage(d, win, gc, img, 0, 0, 0, 0, w, h);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(66));
  }
}

int frame(int argc, char** argv) {
  if (argc < 3 || (argc - 3) % 3 != 0) return 2;
  std::ifstream f(argv[2], std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Parts: a head ending in an empty line with Content-Length, the bytes.
  std::string last;
  size_t pos = 0;
  for (;;) {
    size_t head = all.find("Content-Length: ", pos);
    if (head == std::string::npos) break;
    size_t body = all.find("\r\n\r\n", head);
    if (body == std::string::npos) break;
    size_t n = std::strtoul(all.c_str() + head + 16, nullptr, 10);
    body += 4;
    if (body + n > all.size()) break;
    last = all.substr(body, n);
    pos = body + n;
  }
  if (last.empty()) {
    std::printf("no whole picture yet\n");
    return 1;
  }
  auto codec = screen::NewJPEGCodec();
  screen::Image img;
  if (!codec ||
      !(*codec)->Decode(std::span(reinterpret_cast<const std::uint8_t*>(last.data()), last.size()), img)) {
    std::printf("a picture that does not decode\n");
    return 1;
  }
  std::printf("%dx%d\n", img.W, img.H);
  int bad = 0;
  for (int i = 3; i < argc; i += 3) {
    int x = std::atoi(argv[i]), y = std::atoi(argv[i + 1]);
    unsigned long want = std::strtoul(argv[i + 2], nullptr, 16);
    if (x < 0 || y < 0 || x >= img.W || y >= img.H) {
      std::printf("%d,%d is outside\n", x, y);
      ++bad;
      continue;
    }
    const auto* p = img.Row(y) + x * 4;
    int wr = (want >> 16) & 255, wg = (want >> 8) & 255, wb = want & 255;
    if (std::abs(p[0] - wr) > 16 || std::abs(p[1] - wg) > 16 || std::abs(p[2] - wb) > 16) {
      std::printf("%d,%d is %02x%02x%02x, want %06lx\n", x, y, p[0], p[1], p[2], want);
      ++bad;
    }
  }
  return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "window") return window(argc, argv);
  if (cmd == "root") return root(argc, argv);
  if (cmd == "frame") return frame(argc, argv);
  if (cmd == "busy") return busy(argc, argv);
  std::fprintf(stderr,
               "usage: screen_probe window X Y W H RRGGBB | root RRGGBB | busy X Y W H | frame FILE [X Y "
               "RRGGBB]...\n");
  return 2;
}
