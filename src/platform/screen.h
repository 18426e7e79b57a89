// This computer's screen for sharing: a picture source and an input sink
// (package screen's interfaces) over the OS. Windows: GDI capture of the
// whole virtual desktop and SendInput. Linux: the X display named by
// DISPLAY, captured through MIT-SHM (plain XGetImage where shared memory
// cannot be had) and driven through XTest.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "screen/screen.h"

namespace vantrel::platform {

struct SharedScreen {
  std::shared_ptr<screen::Source> source;
  std::shared_ptr<screen::Sink> sink;
  // Gives the screen back (capture buffers, input bindings); called once,
  // after the last use of source and sink.
  std::function<void()> release;
};

// Whether there is a screen to share: always on Windows; on Linux when
// DISPLAY names a display that can be opened now.
bool ScreenAvailable();

// Opens the screen for one sharing and captures once as a test; a failure
// of that capture is returned (and everything opened is given back).
base::Result<SharedScreen> OpenScreen();

}  // namespace vantrel::platform
