// The Linux window test's helper, on the X display named by DISPLAY.
//
//   linux_window_probe shot FILE X Y W H
//     Saves that part of the screen as a binary PPM and prints "colours N",
//     the number of distinct colours in it (a blank or single-colour window
//     has one or two).
//   linux_window_probe close WINDOW
//     Asks the window to close as a window manager's close button does
//     (WM_DELETE_WINDOW).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

int shot(Display* d, char** argv) {
  int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
  auto w = static_cast<unsigned>(std::atoi(argv[4])), h = static_cast<unsigned>(std::atoi(argv[5]));
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, w, h, AllPlanes, ZPixmap);
  if (!img) {
    std::fprintf(stderr, "probe: no picture of %ux%u at %d,%d\n", w, h, x, y);
    return 1;
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) return 1;
  std::fprintf(f, "P6\n%u %u\n255\n", w, h);
  std::set<unsigned long> colours;
  std::vector<unsigned char> row(static_cast<size_t>(w) * 3);
  for (unsigned j = 0; j < h; ++j) {
    for (unsigned i = 0; i < w; ++i) {
      unsigned long p = XGetPixel(img, static_cast<int>(i), static_cast<int>(j));
      colours.insert(p & 0xFFFFFF);
      row[i * 3] = static_cast<unsigned char>((p >> 16) & 0xFF);
      row[i * 3 + 1] = static_cast<unsigned char>((p >> 8) & 0xFF);
      row[i * 3 + 2] = static_cast<unsigned char>(p & 0xFF);
    }
    std::fwrite(row.data(), 1, row.size(), f);
  }
  std::fclose(f);
  XDestroyImage(img);
  XCloseDisplay(d);
  std::printf("colours %zu\n", colours.size());
  return 0;
}

int close(Display* d, const char* id) {
  Window w = std::strtoul(id, nullptr, 0);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  if (!XSendEvent(d, w, False, NoEventMask, &e)) return 1;
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "shot" && argc == 7) || (mode == "close" && argc == 3))) {
    std::fprintf(stderr, "usage: linux_window_probe shot FILE X Y W H | close WINDOW\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "probe: no display\n");
    return 1;
  }
  return mode == "shot" ? shot(d, argv + 1) : close(d, argv[2]);
}
