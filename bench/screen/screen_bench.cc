// Screen sharing costs, printed as "name value unit" lines:
//   screen_tick_still_ms                     one tick of Serve at 1920x1080 with nothing changed
//   screen_tick_10pct_vs_raw_encode_ratio    a tick with 10 % of the tiles changed, over plain
//                                            JPEG encoding of those tiles with the same codec
//   screen_tick_all_vs_raw_encode_ratio      the same with every tile changed
//   screen_tile_bytes_q55                    the mean JPEG size of a tile of the test picture
// A tick is measured from one capture to the end of the tiles it sent,
// through the real Serve on an in-memory stream whose reader only counts.
// Usage: screen_bench [ticks per measurement, default 60]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "screen/screen.h"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;
constexpr int W = 1920, H = 1080, T = screen::kTileSize;
constexpr int Cols = (W + T - 1) / T, Rows = (H + T - 1) / T;

// A desktop-like picture: flat areas, gradients and some noise ("text").
screen::Image desktop(std::uint32_t seed) {
  screen::Image img;
  img.Resize(W, H);
  std::mt19937 rnd(seed);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      auto* p = img.Row(y) + x * 4;
      bool text = (y / 16) % 3 == 0 && (rnd() & 3) == 0;
      p[0] = static_cast<std::uint8_t>(text ? 20 : 230 - y / 8);
      p[1] = static_cast<std::uint8_t>(text ? 20 : 200 + (x / 64) % 40);
      p[2] = static_cast<std::uint8_t>(text ? 20 : 180 + (x + y) % 60);
      p[3] = 255;
    }
  }
  return img;
}

// Changes a pixel in `n` tiles chosen at random (the same each run).
std::vector<std::pair<int, int>> touch(screen::Image& img, int n, std::uint32_t seed) {
  std::vector<std::pair<int, int>> all;
  for (int r = 0; r < Rows; ++r) {
    for (int c = 0; c < Cols; ++c) all.push_back({c, r});
  }
  std::mt19937 rnd(seed);
  std::shuffle(all.begin(), all.end(), rnd);
  all.resize(n);
  for (auto [c, r] : all) {
    auto* p = img.Row(r * T + 5) + (c * T + 5) * 4;
    p[0] ^= 0x55;
  }
  std::sort(all.begin(), all.end(), [](auto a, auto b) {
    return std::pair{a.second, a.first} < std::pair{b.second, b.first};
  });
  return all;
}

// Hands out two frames in turn: every tick sees the tiles that differ
// between them (none when they are the same).
class Frames : public screen::Source {
 public:
  base::Result<const screen::Image*> Capture() override {
    long n = captures.fetch_add(1);
    return &frames[n % 2];
  }
  screen::Image frames[2];
  std::atomic<long> captures{0};
};

class NoSink : public screen::Sink {
 public:
  void Button(int, int, std::uint8_t, bool) override {}
  void Key(std::uint32_t, bool) override {}
  void Move(int, int) override {}
  void Scroll(int, int, int) override {}
  void Text(std::string_view) override {}
};

// Takes the sharer's messages without looking at them; reading waits for
// the close.
class Drain : public base::Stream {
 public:
  base::Result<size_t> Read(base::MutableByteSpan) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return base::Fail(base::ErrClosed);
  }
  base::Result<size_t> Write(base::ByteSpan b) override { return b.size(); }
  base::Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

void waitCaptures(Frames& f, long n) {
  while (f.captures.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Mean ms of one Serve tick over `ticks` ticks, each with `changed` tiles
// changed. The pace is set far above what a tick costs, so ticks run back
// to back and their mean is the cost of one.
double tickMs(const screen::Image& a, const screen::Image& b, int ticks) {
  Frames src;
  src.frames[0] = a;
  src.frames[1] = b;
  auto out = std::make_shared<Drain>();
  NoSink sink;
  base::Signal done;
  std::thread t([&] { (void)screen::Serve(out, src, sink, done, {.FPS = 1000000}); });
  waitCaptures(src, 5);
  long c0 = src.captures.load();
  auto t0 = Clock::now();
  waitCaptures(src, c0 + ticks);
  long c1 = src.captures.load();
  auto t1 = Clock::now();
  done.Fire();
  t.join();
  return std::chrono::duration<double, std::milli>(t1 - t0).count() / static_cast<double>(c1 - c0);
}

// Mean ms of encoding the given tiles of `img` at quality 55 with the same
// codec, straight from the picture.
double rawMs(const screen::Image& img, const std::vector<std::pair<int, int>>& tiles, int reps,
             double* bytesPerTile = nullptr) {
  auto codec = screen::NewJPEGCodec();
  if (!codec) std::exit(1);
  size_t bytes = 0;
  auto t0 = Clock::now();
  for (int r = 0; r < reps; ++r) {
    for (auto [c, row] : tiles) {
      int x0 = c * T, y0 = row * T, tw = std::min(T, W - x0), th = std::min(T, H - y0);
      auto j = (*codec)->Encode(img.Row(y0) + x0 * 4, tw, th, img.Stride(), 55);
      if (!j) std::exit(1);
      bytes += j->size();
    }
  }
  auto t1 = Clock::now();
  if (bytesPerTile) *bytesPerTile = static_cast<double>(bytes) / (static_cast<double>(reps) * tiles.size());
  return std::chrono::duration<double, std::milli>(t1 - t0).count() / reps;
}

}  // namespace

int main(int argc, char** argv) {
  int ticks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  screen::Image base = desktop(1);
  std::printf("screen_tick_still_ms %.3f ms\n", tickMs(base, base, ticks * 10));

  const int all = Cols * Rows;
  for (auto [name, n] : {std::pair{"10pct", all / 10}, std::pair{"all", all}}) {
    screen::Image other = base;
    auto tiles = touch(other, n, 7);
    double tick = tickMs(base, other, ticks);
    double raw = rawMs(other, tiles, std::max(1, ticks / 4));
    std::printf("screen_tick_%s_ms %.3f ms\n", name, tick);
    std::printf("screen_raw_encode_%s_ms %.3f ms\n", name, raw);
    std::printf("screen_tick_%s_vs_raw_encode_ratio %.3f x\n", name, tick / raw);
  }
  std::vector<std::pair<int, int>> every;
  for (int r = 0; r < Rows; ++r) {
    for (int c = 0; c < Cols; ++c) every.push_back({c, r});
  }
  double perTile = 0;
  (void)rawMs(base, every, 1, &perTile);
  std::printf("screen_tile_bytes_q55 %.0f bytes\n", perTile);
  return 0;
}
