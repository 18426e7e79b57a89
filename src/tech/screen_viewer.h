// The viewer on a "screen" stream as the technician side uses it, and the
// one the program makes: package screen's Client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/stream.h"

namespace vantrel::tech {

// One mouse or keyboard event for the shop's screen.
struct ScreenEvent {
  std::uint8_t Kind = 0;  // 1 move, 2 down, 3 up, 4 scroll, 5 keydown, 6 keyup, 7 text
  std::uint8_t Button = 0;
  std::int32_t Scroll = 0;
  std::uint32_t Key = 0;  // a Windows virtual-key code
  std::string Text;
  double X = 0, Y = 0;  // fractions of the picture's width and height
};

// The latest picture of the shop's screen as JPEG, with a version that
// changes whenever the picture does.
struct ScreenPicture {
  std::string JPEG;
  std::uint64_t Version = 0;
};

// The viewer on a "screen" stream: it reads pictures on a task of its own
// and sends input. Safe for use from several tasks.
class ScreenViewer {
 public:
  virtual ~ScreenViewer() = default;
  // nullopt until the picture size and its first tiles arrived.
  virtual base::Result<std::optional<ScreenPicture>> CurrentJPEG(int quality) = 0;
  virtual base::Status Send(const ScreenEvent& event) = 0;
  // The picture width; 0 until the picture size arrived.
  virtual int Width() = 0;
};

// Makes the viewer on an open "screen" stream.
using ScreenViewerFactory = std::function<base::Result<std::shared_ptr<ScreenViewer>>(base::StreamPtr)>;

// Makes a screen Client on each "screen" stream.
ScreenViewerFactory ScreenClientFactory();

}  // namespace vantrel::tech
