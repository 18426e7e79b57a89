#include "tech/screen_viewer.h"

#include <memory>
#include <utility>

#include "screen/screen.h"

namespace vantrel::tech {
namespace {

class clientViewer final : public ScreenViewer {
 public:
  explicit clientViewer(base::StreamPtr s) : c_(std::move(s)) {}

  base::Result<std::optional<ScreenPicture>> CurrentJPEG(int quality) override {
    auto p = c_.CurrentJPEG(quality);
    if (!p) return base::Fail(p.error());
    if (!*p) return std::optional<ScreenPicture>();
    return std::optional<ScreenPicture>(
        ScreenPicture{std::string((*p)->JPEG.begin(), (*p)->JPEG.end()), (*p)->Version});
  }
  base::Status Send(const ScreenEvent& e) override {
    return c_.Send(e.Kind, e.Button, e.Scroll, e.Key, e.Text, e.X, e.Y);
  }
  int Width() override { return c_.Size().first; }

 private:
  screen::Client c_;
};

}  // namespace

ScreenViewerFactory ScreenClientFactory() {
  return [](base::StreamPtr s) -> base::Result<std::shared_ptr<ScreenViewer>> {
    return std::shared_ptr<ScreenViewer>(std::make_shared<clientViewer>(std::move(s)));
  };
}

}  // namespace vantrel::tech
