// The X11 screen against an X server of the test's own (Xvfb, on a display
// number it picks itself): capture, pointer, buttons, every key of the
// page's list, and text the layout has no key for.
// Our headers and GoogleTest go before Xlib, whose macros (Status, None,
// Bool) would break them.
#include "platform/screen.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace vantrel::platform {
namespace {

pid_t gXvfb = -1;

class XScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    gXvfb = fork();
    ASSERT_GE(gXvfb, 0);
    if (gXvfb == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string num;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    ASSERT_FALSE(num.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + num).c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (gXvfb > 0) {
      kill(gXvfb, SIGTERM);
      waitpid(gXvfb, nullptr, 0);
    }
  }

  void SetUp() override {
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    root = DefaultRootWindow(dpy);
    XSetWindowBackground(dpy, root, 0x2050c0);
    XClearWindow(dpy, root);
    win = XCreateSimpleWindow(dpy, root, 50, 40, 100, 80, 0, 0, 0xe01010);
    XSelectInput(dpy, win, ExposureMask | KeyPressMask | ButtonPressMask);
    XMapRaised(dpy, win);
    ASSERT_TRUE(waitFor(Expose));
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
    XSync(dpy, False);
    auto s = OpenScreen();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    scr = *s;
  }
  void TearDown() override {
    if (scr.release) scr.release();
    if (dpy) XCloseDisplay(dpy);
  }

  // The next event of `type` for the window within 5 s; keymap changes on
  // the way are taken in, as every client does.
  bool waitFor(int type, XEvent* out = nullptr) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      while (XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        if (e.type == type) {
          if (out) *out = e;
          return true;
        }
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }
  KeySym nextKey() {
    XEvent e;
    if (!waitFor(KeyPress, &e)) return NoSymbol;
    char buf[8];
    KeySym ks = NoSymbol;
    XLookupString(&e.xkey, buf, sizeof buf, &ks, nullptr);
    return ks;
  }

  Display* dpy = nullptr;
  Window root = 0, win = 0;
  SharedScreen scr;
};

TEST_F(XScreenTest, CaptureShowsTheScreenAsRGBA) {
  auto img = scr.source->Capture();
  ASSERT_TRUE(img.has_value()) << img.error().Text();
  const screen::Image& p = **img;
  ASSERT_EQ(p.W, 640);
  ASSERT_EQ(p.H, 480);
  auto at = [&](int x, int y) {
    const auto* q = p.Row(y) + x * 4;
    return (q[0] << 16) | (q[1] << 8) | q[2];
  };
  EXPECT_EQ(at(10, 10), 0x2050c0);
  EXPECT_EQ(at(100, 80), 0xe01010);
  EXPECT_EQ(p.Row(0)[3], 255);
  XMoveWindow(dpy, win, 400, 300);
  XSync(dpy, False);
  img = scr.source->Capture();
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(at(100, 80), 0x2050c0);
  EXPECT_EQ(at(450, 340), 0xe01010);
}

TEST_F(XScreenTest, PointerMovesAndButtonsLandWhereSent) {
  auto pointer = [&] {
    Window r, c;
    int rx = -1, ry = -1, wx, wy;
    unsigned m;
    XQueryPointer(dpy, root, &r, &c, &rx, &ry, &wx, &wy, &m);
    return std::pair{rx, ry};
  };
  scr.sink->Move(300, 200);
  EXPECT_EQ(pointer(), (std::pair{300, 200}));
  scr.sink->Move(640, 480);  // a fraction of 1: the last pixel
  EXPECT_EQ(pointer(), (std::pair{639, 479}));
  struct Case {
    std::uint8_t button;
    unsigned x;
  } cases[] = {{1, 1}, {2, 3}, {3, 2}, {0, 1}};
  for (const auto& c : cases) {
    scr.sink->Button(60, 50, c.button, true);
    scr.sink->Button(60, 50, c.button, false);
    XEvent e;
    ASSERT_TRUE(waitFor(ButtonPress, &e));
    EXPECT_EQ(e.xbutton.button, c.x) << int(c.button);
    EXPECT_EQ(e.xbutton.x, 10);
    EXPECT_EQ(e.xbutton.y, 10);
  }
  scr.sink->Scroll(60, 50, 2);
  scr.sink->Scroll(60, 50, -1);
  for (unsigned want : {4u, 4u, 5u}) {
    XEvent e;
    ASSERT_TRUE(waitFor(ButtonPress, &e));
    EXPECT_EQ(e.xbutton.button, want);
  }
}

TEST_F(XScreenTest, EveryKeyOfThePageReachesTheWindow) {
  std::vector<std::pair<std::uint32_t, KeySym>> keys = {
      {8, XK_BackSpace}, {9, XK_Tab},     {13, XK_Return}, {16, XK_Shift_L}, {17, XK_Control_L},
      {18, XK_Alt_L},    {27, XK_Escape}, {32, XK_space},  {33, XK_Prior},   {34, XK_Next},
      {35, XK_End},      {36, XK_Home},   {37, XK_Left},   {38, XK_Up},      {39, XK_Right},
      {40, XK_Down},     {45, XK_Insert}, {46, XK_Delete}, {91, XK_Super_L},
  };
  for (std::uint32_t i = 0; i < 12; ++i) keys.push_back({112 + i, XK_F1 + i});
  for (std::uint32_t i = 0; i < 26; ++i) keys.push_back({'A' + i, XK_a + i});
  for (std::uint32_t i = 0; i < 10; ++i) keys.push_back({'0' + i, XK_0 + i});
  keys.push_back({20, XK_Caps_Lock});  // last: it changes the letters after it
  for (auto [vk, want] : keys) {
    scr.sink->Key(vk, true);
    scr.sink->Key(vk, false);
    XEvent e;
    ASSERT_TRUE(waitFor(KeyPress, &e)) << vk;
    EXPECT_EQ(XLookupKeysym(&e.xkey, 0), want) << "virtual key " << vk;
  }
  // Caps Lock off again: the X server outlives the test.
  scr.sink->Key(20, true);
  scr.sink->Key(20, false);
}

TEST_F(XScreenTest, TextWithoutKeysOnTheLayoutIsTypedThroughSpareKeys) {
  scr.sink->Text("ñÜa€\xff");  // a broken byte at the end is skipped
  EXPECT_EQ(nextKey(), XK_ntilde);
  EXPECT_EQ(nextKey(), XK_Udiaeresis);
  EXPECT_EQ(nextKey(), XK_a);
  EXPECT_EQ(nextKey(), static_cast<KeySym>(0x10020ac));
  // A Shift held by the technician does not change what the text types.
  scr.sink->Key(16, true);
  scr.sink->Text("ñ");
  scr.sink->Key(16, false);
  EXPECT_EQ(nextKey(), XK_Shift_L);
  EXPECT_EQ(nextKey(), XK_ntilde);

  // Giving the screen back unbinds the lent keys.
  scr.release();
  scr.release = nullptr;
  Display* fresh = XOpenDisplay(nullptr);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(XKeysymToKeycode(fresh, XK_ntilde), 0);
  XCloseDisplay(fresh);
}

}  // namespace
}  // namespace vantrel::platform
