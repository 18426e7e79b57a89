#include "screen/screen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/pipe.h"

namespace vantrel::screen {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// An upper bound, not a delay: the fakes' waits return as soon as their condition holds, so only a
// failing test takes this long.
constexpr auto kWait = 10s;

// Plain ints, so that near() prints them as numbers; a uint8_t would be streamed as a character.
struct RGB {
  int r, g, b;
};

Image solid(int w, int h, RGB c) {
  Image img;
  img.Resize(w, h);
  for (size_t i = 0; i < img.Pix.size(); i += 4) {
    img.Pix[i] = static_cast<std::uint8_t>(c.r);
    img.Pix[i + 1] = static_cast<std::uint8_t>(c.g);
    img.Pix[i + 2] = static_cast<std::uint8_t>(c.b);
    img.Pix[i + 3] = 255;
  }
  return img;
}

// Nothing is clipped, so the rectangle has to lie inside the image: x0 = 1344 with w = 22 just
// fits a width of 1366. Alpha keeps its value.
void fill(Image& img, int x0, int y0, int w, int h, RGB c) {
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) {
      auto* p = img.Row(y) + x * 4;
      p[0] = static_cast<std::uint8_t>(c.r);
      p[1] = static_cast<std::uint8_t>(c.g);
      p[2] = static_cast<std::uint8_t>(c.b);
    }
  }
}

// JPEG is lossy: a flat colour comes back within a few steps.
::testing::AssertionResult near(const Image& img, int x, int y, RGB c) {
  const auto* p = img.Row(y) + x * 4;
  // A wanted 250 accepts 238 to 255, and a wanted 0 accepts 0 to 12. Colours that a test must tell
  // apart therefore need a wider gap than this. Alpha is not compared.
  if (std::abs(p[0] - c.r) <= 12 && std::abs(p[1] - c.g) <= 12 && std::abs(p[2] - c.b) <= 12) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is " << int(p[0]) << "," << int(p[1])
                                       << "," << int(p[2]) << ", want " << c.r << "," << c.g << "," << c.b;
}

Bytes jpegOf(const Image& img, int quality = 55) {
  auto codec = NewJPEGCodec();
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(codec.has_value());
  auto b = (*codec)->Encode(img.Pix.data(), img.W, img.H, img.Stride(), quality);
  EXPECT_TRUE(b.has_value());
  return Bytes(b->begin(), b->end());
}

Image decoded(std::span<const std::uint8_t> jpeg) {
  auto codec = NewJPEGCodec();
  Image out;
  EXPECT_TRUE((*codec)->Decode(jpeg, out).has_value());
  return out;
}

// The length goes out as given and is not derived from the body, so a test can claim too much or
// too little. An honest length counts the type byte too: a body of 3 bytes needs 4.
Bytes wire(std::uint32_t len, std::uint8_t type, const Bytes& body) {
  Bytes out;
  base::Writer w(out);
  w.U32(len);
  w.U8(type);
  w.Raw(body);
  return out;
}

Bytes sizeBody(int w, int h) {
  Bytes b;
  base::Writer wr(b);
  wr.U16(static_cast<std::uint16_t>(w));
  wr.U16(static_cast<std::uint16_t>(h));
  return b;
}

// The position is in tiles, not in pixels: column 21 starts at pixel 1344.
struct TileRec {
  int col, row;
  Bytes jpeg;
  std::optional<std::uint32_t> claimed;  // a JPEG length other than the bytes'
};

// The layout is a 16-bit count, then for each tile its column, its row, a 32-bit JPEG length and
// the JPEG. Passing `count` makes the message announce more or fewer records than follow.
Bytes tilesBody(const std::vector<TileRec>& tiles, std::optional<int> count = std::nullopt) {
  Bytes b;
  base::Writer w(b);
  w.U16(static_cast<std::uint16_t>(count.value_or(static_cast<int>(tiles.size()))));
  for (const auto& t : tiles) {
    w.U16(static_cast<std::uint16_t>(t.col));
    w.U16(static_cast<std::uint16_t>(t.row));
    w.U32(t.claimed.value_or(static_cast<std::uint32_t>(t.jpeg.size())));
    w.Raw(t.jpeg);
  }
  return b;
}

// Reads from a fixed byte string, then reports the end.
class BytesStream : public base::Stream {
 public:
  explicit BytesStream(Bytes b) : b_(std::move(b)) {}
  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    // The end is reported only once every byte has been handed out, so a cut message first yields
    // what there is and then ErrEOF.
    if (pos_ == b_.size()) return base::Fail(base::ErrEOF);
    size_t n = std::min(buf.size(), b_.size() - pos_);
    std::memcpy(buf.data(), b_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(base::ByteSpan buf) override { return buf.size(); }
  base::Status Close() override { return {}; }

 private:
  Bytes b_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Framing and input events.

TEST(Framing, LengthsOutsideOneTo8MiBFailBeforeReadingTheBody) {
  // The length includes the type byte, so 1 is the smallest message and stands for an empty body.
  // 0x800000 is 8 MiB and just passes; one more fails.
  struct Case {
    std::uint32_t len;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {0x800000, true}, {0x800001, false}, {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    Bytes in = wire(c.len, kTiles, {});
    // wire() has already added the type byte, so len - 1 bytes are missing. Refused lengths get no
    // body at all: the length error, and not an unexpected end, shows that the check comes before
    // the body is read.
    if (c.ok) in.resize(in.size() + c.len - 1, 0xAB);
    BytesStream s(in);
    auto m = readMsg(s);
    ASSERT_EQ(m.has_value(), c.ok) << c.len;
    if (c.ok) {
      EXPECT_EQ(m->type, kTiles);
      EXPECT_EQ(m->body.size(), c.len - 1);
    } else {
      EXPECT_EQ(m.error().Text(), fmt::format("screen: bad message length {}", c.len));
    }
  }
}

TEST(Framing, CutShortIsAnUnexpectedEndAndWriteReadsBack) {
  // Ten bytes are promised, the type and nine of body, but only three of the nine follow.
  BytesStream cut(wire(10, kTiles, {1, 2, 3}));
  auto m = readMsg(cut);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(base::Is(m.error(), base::ErrUnexpectedEOF));

  auto [a, b] = base::Pipe();
  // Both messages are written before either is read, so the pipe has to hold them. The second read
  // also shows that the first stopped exactly at its message's end.
  ASSERT_TRUE(writeMsg(*a, kCursor, Bytes{0, 7, 0, 9}));
  ASSERT_TRUE(writeMsg(*a, kHello, Bytes{}));
  auto m1 = readMsg(*b);
  auto m2 = readMsg(*b);
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1->type, kCursor);
  EXPECT_EQ(m1->body, (Bytes{0, 7, 0, 9}));
  EXPECT_EQ(m2->type, kHello);
  EXPECT_TRUE(m2->body.empty());
}

// Positions and codes travel with the high byte first: 10000 is 0x27 0x10. A scroll of -1 becomes
// 0xFF 0xFF, the text count is in bytes (two letters, four bytes of UTF-8), and the unknown kind 9
// sends nothing but its kind.
TEST(Input, EncodeDecodeEveryKind) {
  struct Case {
    InputEvent e;
    Bytes wire;
  } cases[] = {
      {{kMove, 10000, 1, 0, 0, 0, ""}, {1, 0x27, 0x10, 0, 1}},
      {{kButtonDown, 5000, 2500, 2, 0, 0, ""}, {2, 0x13, 0x88, 0x09, 0xC4, 2}},
      {{kButtonUp, 0, 0, 3, 0, 0, ""}, {3, 0, 0, 0, 0, 3}},
      {{kScroll, 1, 2, 0, -1, 0, ""}, {4, 0, 1, 0, 2, 0xFF, 0xFF}},
      {{kKeyDown, 0, 0, 0, 0, 0x41, ""}, {5, 0, 0, 0, 0x41}},
      {{kKeyUp, 0, 0, 0, 0, 0x12345678, ""}, {6, 0x12, 0x34, 0x56, 0x78}},
      {{kText, 0, 0, 0, 0, 0, "ñÜ"}, {7, 0, 4, 0xC3, 0xB1, 0xC3, 0x9C}},
      {{9, 0, 0, 0, 0, 0, ""}, {9}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.encode(), c.wire) << int(c.e.Kind);
    auto d = decodeInput(c.wire);
    ASSERT_TRUE(d) << int(c.e.Kind);
    // Encoding again compares just the fields that this kind carries; the others do not travel and
    // cannot survive the trip.
    EXPECT_EQ(d->encode(), c.wire) << int(c.e.Kind);
  }
}

TEST(Input, TextIsCutTo512BytesAndLongerClaimsAreIgnored) {
  InputEvent e{kText, 0, 0, 0, 0, 0, std::string(600, 'x')};
  auto b = e.encode();
  ASSERT_EQ(b.size(), 1 + 2 + 512u);
  EXPECT_EQ(base::GetU16(b.data() + 1), 512);
  auto d = decodeInput(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Text, std::string(512, 'x'));

  // 0x0201 is 513, and all 513 bytes are really there, so the refusal comes from the limit and not
  // from missing data.
  Bytes claim513 = {7, 0x02, 0x01};
  claim513.resize(3 + 513, 'x');
  EXPECT_FALSE(decodeInput(claim513));
}

TEST(Input, MissingFieldsAreIgnoredExtraBytesAreNot) {
  // The refused bodies that name a kind are each one byte short: a move needs five bytes and gets
  // four. Trailing bytes and unknown kinds have to decode, so that a reader can pass over them.
  struct Case {
    const char* what;
    Bytes body;
    bool ok;
  } cases[] = {
      {"empty", {}, false},
      {"move without y", {1, 0, 1, 0}, false},
      {"down without its button", {2, 0, 1, 0, 2}, false},
      {"scroll without amount", {4, 0, 1, 0, 2, 0}, false},
      {"key down without a whole code", {5, 0, 0, 1}, false},
      {"text shorter than its count", {7, 0, 3, 'a', 'b'}, false},
      {"move with extra bytes", {1, 0, 1, 0, 2, 9, 9, 9}, true},
      {"unknown kind", {200, 1, 2}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeInput(c.body).has_value(), c.ok) << c.what;
}

TEST(Input, PositionsAreFractionsTimes10000ClampedToThePicture) {
  // The product is cut, not rounded: 0.33339 gives 3333.9 and then 3333. NaN has no place in the
  // picture and becomes 0.
  struct Case {
    double f;
    std::uint16_t want;
  } cases[] = {{-0.5, 0}, {0, 0}, {0.33339, 3333}, {0.5, 5000}, {1, 10000}, {2, 10000}, {NAN, 0}};
  for (const auto& c : cases) EXPECT_EQ(positionOf(c.f), c.want) << c.f;
  // The decoder clamps as well, because the bytes need not come from positionOf: 0xFFFF and
  // 0x2711, which is 10001, both end at 10000.
  auto d = decodeInput(Bytes{1, 0xFF, 0xFF, 0x27, 0x11});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->X, 10000);
  EXPECT_EQ(d->Y, 10000);
}

// ---------------------------------------------------------------------------
// The sharing side, against a scripted screen and a recording sink.

class FakeSource : public Source {
 public:
  explicit FakeSource(Image first) : img_(std::move(first)) {}
  base::Result<const Image*> Capture() override {
    std::lock_guard lk(mu_);
    ++captures_;
    cv_.notify_all();
    if (failNext_ > 0) {
      --failNext_;
      return base::Fail(base::Error("no screen"));
    }
    shown_ = img_;
    return &shown_;
  }
  // The picture of the following captures.
  void Show(Image img) {
    std::lock_guard lk(mu_);
    img_ = std::move(img);
  }
  int Captures() {
    std::lock_guard lk(mu_);
    return captures_;
  }
  void FailNext(int n) {
    std::lock_guard lk(mu_);
    failNext_ = n;
  }
  // Waits until `more` further captures have happened.
  bool WaitCaptures(int more) {
    std::unique_lock lk(mu_);
    int want = captures_ + more;
    return cv_.wait_for(lk, kWait, [&] { return captures_ >= want; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Image img_, shown_;
  int captures_ = 0;
  int failNext_ = 0;
};

// Turns each call into one line of text in order of arrival, so a test can compare a whole
// sequence, its order and its arguments at once. The lock is needed because the calls come from
// Serve while the test waits on another thread.
class FakeSink : public Sink {
 public:
  void Button(int x, int y, std::uint8_t b, bool down) override {
    add(fmt::format("button {} {} {} {}", x, y, b, down ? "down" : "up"));
  }
  void Key(std::uint32_t code, bool down) override {
    add(fmt::format("key {} {}", code, down ? "down" : "up"));
  }
  void Move(int x, int y) override { add(fmt::format("move {} {}", x, y)); }
  void Scroll(int x, int y, int amount) override { add(fmt::format("scroll {} {} {}", x, y, amount)); }
  void Text(std::string_view t) override { add(fmt::format("text {}", t)); }

  std::vector<std::string> WaitEvents(size_t n) {
    std::unique_lock lk(mu_);
    // A timeout is not reported here: the events so far are returned, and the caller's comparison
    // then fails and shows what is missing. More than n events may come back too.
    cv_.wait_for(lk, kWait, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  void add(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Serve on one end of a pipe; the test reads and writes raw messages on the
// other.
class ServeTest : public ::testing::Test {
 protected:
  void start(Image first, ServeOptions o = {}) {
    source = std::make_unique<FakeSource>(std::move(first));
    auto [a, b] = base::Pipe(1 << 20);
    sharer = a;
    viewer = b;
    if (o.FPS == 0) o.FPS = 200;  // short ticks keep the tests quick
    o.Logf = [this](std::string_view l) {
      // Serve logs while the test's own thread may be looking at the lines, so both take logMu.
      std::lock_guard lk(logMu);
      logs.emplace_back(l);
    };
    // The options are captured by value because start() returns while the thread still uses them.
    // The source, the sink and the signal are used in place, so the thread must be joined before
    // the fixture goes away.
    server = std::thread([this, o] { result = Serve(sharer, *source, sink, done, o); });
  }
  void TearDown() override {
    done.Fire();
    // A test may already have joined the thread, and one that never called start() has none;
    // join() would throw for both. A std::thread destroyed while still joinable would end the
    // whole program.
    if (server.joinable()) server.join();
  }
  Message next() {
    auto m = readMsg(*viewer);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
    // After a failed read the test gets an empty message, so that its own check of the type or
    // body fails too instead of a bad access here.
    return m ? *m : Message{};
  }
  // The tiles of one tiles message as (col, row) and the decoded pictures.
  std::vector<std::pair<std::pair<int, int>, Image>> tilesOf(const Message& m) {
    EXPECT_EQ(m.type, kTiles);
    base::Reader r(m.body);
    std::vector<std::pair<std::pair<int, int>, Image>> out;
    int n = r.U16().value_or(0);
    for (int i = 0; i < n; ++i) {
      // Declarators are evaluated from left to right, so the column is read before the row. As two
      // arguments of one call their order would be open.
      int c = *r.U16(), row = *r.U16();
      auto j = r.Raw(*r.U32());
      out.push_back({{c, row}, decoded(*j)});
    }
    // Bytes left over would mean that the count and the records disagree.
    EXPECT_TRUE(r.Empty());
    return out;
  }

  std::unique_ptr<FakeSource> source;
  FakeSink sink;
  base::Signal done;
  base::StreamPtr sharer, viewer;
  std::thread server;
  // Written by the server thread when Serve returns, so read it only after the join.
  base::Status result;
  std::mutex logMu;
  std::vector<std::string> logs;
};

TEST_F(ServeTest, HelloThenAllTilesThenOnlyChangedOnes) {
  // 1366 pixels: 22 columns, the last one 22 pixels wide; 100 pixels: two
  // rows, the last 36 high. 44 tiles fit one message.
  start(solid(1366, 100, {200, 30, 30}));
  auto hello = next();
  ASSERT_EQ(hello.type, kHello);
  // 0x0556 is 1366, followed by the height of 100 and the tile size of 64.
  EXPECT_EQ(hello.body, (Bytes{0x05, 0x56, 0, 100, 0, 64}));
  auto all = tilesOf(next());
  ASSERT_EQ(all.size(), 44u);
  EXPECT_EQ(all[0].first, (std::pair{0, 0}));
  EXPECT_EQ(all[1].first, (std::pair{1, 0}));
  // Tiles come row by row: with 22 columns, index 22 is the first tile of the second row.
  EXPECT_EQ(all[22].first, (std::pair{0, 1}));
  EXPECT_EQ(all[21].second.W, 22);
  EXPECT_EQ(all[21].second.H, 64);
  EXPECT_EQ(all[43].second.W, 22);
  EXPECT_EQ(all[43].second.H, 36);
  EXPECT_TRUE(near(all[43].second, 5, 5, {200, 30, 30}));

  // Still ticks send nothing: the next message carries exactly the one
  // tile changed after them, and then the next one.
  ASSERT_TRUE(source->WaitCaptures(3));
  Image changed = solid(1366, 100, {200, 30, 30});
  fill(changed, 1344, 64, 22, 36, {0, 0, 250});  // the whole tile of column 21, row 1
  source->Show(changed);
  auto one = tilesOf(next());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].first, (std::pair{21, 1}));
  EXPECT_TRUE(near(one[0].second, 5, 5, {0, 0, 250}));
  ASSERT_TRUE(source->WaitCaptures(3));
  // A single pixel has to be enough to send its tile again. The blue tile stays in `changed`, so
  // it must not come a second time. Just the position is checked, since JPEG can blur a lone pixel
  // beyond what near() allows.
  fill(changed, 0, 0, 1, 1, {0, 250, 0});
  source->Show(changed);
  auto again = tilesOf(next());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].first, (std::pair{0, 0}));
}

TEST_F(ServeTest, ManyTilesGoInMessagesOf48AndAResizeSendsAllAgain) {
  start(solid(640, 512, {10, 10, 10}));  // 10 x 8 = 80 tiles
  ASSERT_EQ(next().type, kHello);
  EXPECT_EQ(tilesOf(next()).size(), 48u);
  EXPECT_EQ(tilesOf(next()).size(), 32u);

  // 1920 / 64 gives 30 columns and 1080 / 64, rounded up, 17 rows. The resize has to arrive before
  // any tile of the new picture, since tile positions mean nothing without its size.
  source->Show(solid(1920, 1080, {90, 90, 90}));
  auto resize = next();
  ASSERT_EQ(resize.type, kResize);
  EXPECT_EQ(resize.body, sizeBody(1920, 1080));
  size_t n = 0;
  // Counts tiles and not messages, so the split does not matter; a tile too many would still fail
  // the comparison below.
  while (n < 30 * 17) {
    auto t = tilesOf(next());
    ASSERT_FALSE(t.empty());
    n += t.size();
  }
  EXPECT_EQ(n, 30u * 17u);
}

TEST_F(ServeTest, InputBecomesSinkCallsInPixelsOfThePicture) {
  start(solid(640, 480, {0, 0, 0}));
  ASSERT_EQ(next().type, kHello);
  auto send = [&](const InputEvent& e) { ASSERT_TRUE(writeMsg(*viewer, kInput, e.encode())); };
  // Half of 10000 on both axes lands on 320, 240 in a picture of 640 x 480.
  send({kMove, 5000, 5000, 0, 0, 0, ""});
  send({kButtonDown, 10000, 0, 2, 0, 0, ""});  // x = 1.0 is the width, one past the last column
  ASSERT_TRUE(writeMsg(*viewer, kInput, Bytes{2, 0, 1, 0, 1}));  // down without its button: ignored
  ASSERT_TRUE(writeMsg(*viewer, kHello, Bytes{1, 2, 3, 4}));     // not input: ignored
  send({kButtonUp, 2500, 10000, 1, 0, 0, ""});
  // One ten-thousandth of 640 is 0.064 of a pixel, which is cut to 0.
  send({kScroll, 1, 1, 0, -3, 0, ""});
  send({kKeyDown, 0, 0, 0, 0, 65, ""});
  send({kKeyUp, 0, 0, 0, 0, 65, ""});
  send({42, 0, 0, 0, 0, 0, ""});  // unknown kind: ignored
  send({kText, 0, 0, 0, 0, 0, "ñÜ"});
  // Ten messages go out and three are to be ignored, which leaves seven. The text is sent last, so
  // an event wrongly made from an ignored message would show up in the list before it.
  auto ev = sink.WaitEvents(7);
  EXPECT_EQ(ev, (std::vector<std::string>{"move 320 240", "button 640 0 2 down", "button 160 480 1 up",
                                          "scroll 0 0 -3", "key 65 down", "key 65 up", "text ñÜ"}));
}

TEST_F(ServeTest, EndsOnDoneOnTheEndOfInputAndOnAFirstCaptureFailure) {
  start(solid(64, 64, {0, 0, 0}));
  ASSERT_EQ(next().type, kHello);
  done.Fire();
  // The join makes `result` ready to read; TearDown then finds nothing left to join.
  server.join();
  EXPECT_TRUE(result.has_value());

  // Never fired, so in the two runs below Serve has to end by itself.
  base::Signal never;
  auto [a, b] = base::Pipe();
  FakeSource src(solid(64, 64, {0, 0, 0}));
  std::thread t([&, b = b] {
    // Reading the hello first makes sure that the first capture worked and that the pipe is closed
    // on a running Serve.
    ASSERT_TRUE(readMsg(*b));  // hello
    (void)b->CloseWrite();
    (void)b->Close();
  });
  auto st = Serve(a, src, sink, never, {.FPS = 200});
  t.join();
  ASSERT_FALSE(st.has_value());
  // The closed pipe may be noticed by a read or by a write, whichever comes first, so each of
  // these errors counts as the right ending.
  EXPECT_TRUE(base::Is(st.error(), base::ErrEOF) || base::Is(st.error(), base::ErrClosed) ||
              base::Is(st.error(), base::ErrClosedPipe))
      << st.error().Text();

  auto [c, d] = base::Pipe();
  FakeSource failing(solid(64, 64, {0, 0, 0}));
  // Set before Serve starts, so it hits the very first capture. That error comes back with its
  // text unchanged, whereas later ones are just logged.
  failing.FailNext(1);
  st = Serve(c, failing, sink, never, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "no screen");
}

TEST_F(ServeTest, LaterCaptureFailuresAreLoggedAndSkipped) {
  start(solid(64, 64, {0, 0, 0}));
  ASSERT_EQ(next().type, kHello);
  ASSERT_EQ(tilesOf(next()).size(), 1u);
  source->FailNext(2);
  // Two captures fail and the third works again, so both failures lie behind us when the new
  // picture is shown.
  ASSERT_TRUE(source->WaitCaptures(3));
  source->Show(solid(64, 64, {250, 250, 250}));
  auto t = tilesOf(next());
  ASSERT_EQ(t.size(), 1u);
  EXPECT_TRUE(near(t[0].second, 10, 10, {250, 250, 250}));
  // The server thread is still running here and may add lines.
  std::lock_guard lk(logMu);
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0], "screen: capture: no screen");
}

// ---------------------------------------------------------------------------
// The sharer's window, with time driven by the test.

constexpr auto kBase = 80ms;

// Fills the window with messages of `size` bytes sent at `at`; their count.
int fillWindow(SendWindow& w, size_t size, base::TimePoint at) {
  int n = 0;
  while (w.MaySend(at)) {
    w.Sent(size, at);
    ++n;
  }
  return n;
}

TEST(SendWindow, QueuingDelayAboveTheTargetShrinksItBelowGrowsIt) {
  struct Case {
    const char* what;
    std::chrono::milliseconds over;  // every acknowledgement after the first: the base plus this
    int rounds;
    int want;  // the window against the initial one: -1 smaller, 1 larger
  } cases[] = {
      {"at the base", 0ms, 5, 1},
      {"within the target", 2ms, 5, 1},
      {"over the target", 20ms, 5, -1},
      {"far over", 1000ms, 40, -1},
  };
  for (const auto& c : cases) {
    SendWindow w(5ms);
    auto t = base::TimePoint{} + 1h;
    ASSERT_TRUE(w.Acked(0, t) == false);  // the viewer says it acknowledges
    std::uint32_t acked = 0;
    bool first = true;
    for (int r = 0; r < c.rounds; ++r) {
      const int n = fillWindow(w, 4096, t);
      ASSERT_GT(n, 0) << c.what;
      t += first ? kBase : kBase + c.over;
      for (int i = 0; i < n; ++i) ASSERT_TRUE(w.Acked(++acked, t)) << c.what;
      first = false;
    }
    EXPECT_EQ(w.Base(), kBase) << c.what;
    EXPECT_EQ(w.InFlight(), 0u) << c.what;
    if (c.want > 0) EXPECT_GT(w.Window(), kInitialWindow) << c.what;
    if (c.want < 0) EXPECT_LT(w.Window(), kInitialWindow) << c.what;
    EXPECT_GE(w.Window(), kMinWindow) << c.what;
  }
}

TEST(SendWindow, AWindowNotFilledDoesNotGrowAndTheFloorAlwaysLetsOneGo) {
  SendWindow w(5ms);
  auto t = base::TimePoint{} + 1h;
  w.Acked(0, t);
  for (std::uint32_t i = 1; i <= 100; ++i) {
    w.Sent(100, t);
    t += kBase;
    ASSERT_TRUE(w.Acked(i, t));
  }
  EXPECT_EQ(w.Window(), kInitialWindow);
  // Delays far over the target take it to the floor, where a message still
  // goes whenever nothing is in flight, even one above the whole window.
  std::uint32_t n = 100;
  for (int r = 0; r < 200; ++r) {
    int k = fillWindow(w, 4096, t);
    t += 10s;
    for (int i = 0; i < k; ++i) w.Acked(++n, t);
  }
  EXPECT_EQ(w.Window(), kMinWindow);
  EXPECT_TRUE(w.MaySend(t));
  w.Sent(kMinWindow * 3, t);
  EXPECT_FALSE(w.MaySend(t));
}

TEST(SendWindow, AcknowledgementsOfNothingInFlightAreIgnored) {
  SendWindow w;
  auto t = base::TimePoint{} + 1h;
  for (int i = 0; i < 3; ++i) w.Sent(1000, t);  // 1, 2, 3
  ASSERT_TRUE(w.Acked(1, t + 10ms));
  struct Case {
    const char* what;
    std::uint32_t n;
  } cases[] = {
      {"none yet", 0}, {"again", 1}, {"not sent yet", 4}, {"wrapped", 0xFFFFFFFF}, {"far", 1u << 31}};
  for (const auto& c : cases) {
    EXPECT_FALSE(w.Acked(c.n, t + 20ms)) << c.what;
    EXPECT_EQ(w.InFlight(), 2000u) << c.what;
  }
  EXPECT_EQ(w.Base(), 10ms);
  // One acknowledgement covers every message before it.
  ASSERT_TRUE(w.Acked(3, t + 30ms));
  EXPECT_EQ(w.InFlight(), 0u);
}

TEST(SendWindow, WithoutAcknowledgementsItOpensAfterTheGrace) {
  SendWindow w;
  auto t = base::TimePoint{} + 1h;
  EXPECT_FALSE(w.GraceEnd());
  const int n = fillWindow(w, 4096, t);
  EXPECT_EQ(static_cast<size_t>(n) * 4096, kInitialWindow - kMessageBudget + 4096);
  ASSERT_EQ(w.GraceEnd(), t + kAckGrace);
  EXPECT_FALSE(w.MaySend(t + kAckGrace - 1ms));
  EXPECT_TRUE(w.MaySend(t + kAckGrace));
  EXPECT_TRUE(w.Unlimited());
  for (int i = 0; i < 1000; ++i) w.Sent(4096, t + kAckGrace);
  EXPECT_TRUE(w.MaySend(t + kAckGrace));
  EXPECT_FALSE(w.GraceEnd());
  // A late first acknowledgement brings the window back.
  EXPECT_FALSE(w.Acked(0, t + 2 * kAckGrace));
  EXPECT_FALSE(w.Unlimited());
  fillWindow(w, 4096, t + 2 * kAckGrace);
  EXPECT_FALSE(w.MaySend(t + 10 * kAckGrace));
}

// Whatever the acknowledgements do, a sender that asks first never has
// more in flight than the window and one message.
TEST(SendWindow, InFlightStaysWithinTheWindowAndOneMessage) {
  SendWindow w(5ms);
  auto t = base::TimePoint{} + 1h;
  w.Acked(0, t);
  std::uint32_t sent = 0, acked = 0;
  std::uint64_t x = 12345;
  auto rnd = [&](std::uint64_t m) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return (x >> 33) % m;
  };
  const size_t largest = kMessageBudget + 6000;
  for (int step = 0; step < 20000; ++step) {
    t += std::chrono::microseconds(rnd(20000));
    if (rnd(3) > 0 && w.MaySend(t)) {
      w.Sent(100 + rnd(largest - 100), t);
      ++sent;
    } else if (acked < sent) {
      acked += 1 + static_cast<std::uint32_t>(rnd(std::min<std::uint32_t>(sent - acked, 4)));
      w.Acked(acked, t);
    }
    ASSERT_LE(w.InFlight(), w.Window() + largest) << step;
  }
}

// A screen of noise: every tile is a large JPEG.
Image noise(int w, int h, std::uint64_t seed) {
  Image img;
  img.Resize(w, h);
  for (auto& p : img.Pix) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    p = static_cast<std::uint8_t>(seed >> 56);
  }
  return img;
}

// The test's viewer reads everything the sharer writes on its own task and
// counts the tiles messages' bytes.
class FlowTest : public ServeTest {
 protected:
  void read() {
    reader = std::thread([this] {
      for (;;) {
        auto m = readMsg(*viewer);
        if (!m) return;
        std::lock_guard lk(mu);
        if (m->type == kTiles) {
          ++messages;
          bytes += m->body.size() + 5;
          largest = std::max(largest, m->body.size() + 5);
          tiles += base::GetU16(m->body.data());
          if (messages > after) {  // the tiles' places, from the message after `after` on
            base::Reader r(m->body);
            for (int n = *r.U16(); n > 0; --n) {
              int c = *r.U16(), row = *r.U16();
              (void)r.Raw(*r.U32());
              places.insert({c, row});
            }
          }
        }
        cv.notify_all();
      }
    });
  }
  void TearDown() override {
    ServeTest::TearDown();
    if (reader.joinable()) reader.join();
  }
  template <class P>
  bool waitFor(P p) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, p);
  }
  void ack(std::uint32_t n) {
    Bytes b(4);
    base::PutU32(b.data(), n);
    ASSERT_TRUE(writeMsg(*viewer, kAck, b));
  }

  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  std::uint32_t messages = 0;
  size_t bytes = 0, largest = 0, tiles = 0;
  std::uint32_t after = 0xFFFFFFFF;
  std::set<std::pair<int, int>> places;
};

TEST_F(FlowTest, AnUnacknowledgedWindowStopsSendingAndCapturingUntilAcknowledged) {
  start(noise(640, 512, 1));  // 80 tiles, far more bytes than the window
  ack(0);
  read();
  // Once the window is full the sharer neither writes nor captures.
  // (It settles within a few ticks; a sharer that never stops fails here.)
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int before = -1, now = source->Captures();
  while (before != now) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the sharer kept capturing with a full window";
    std::this_thread::sleep_for(50ms);  // ten ticks
    before = now;
    now = source->Captures();
  }
  std::uint32_t got;
  {
    std::lock_guard lk(mu);
    got = after = messages;
    EXPECT_GT(bytes, 0u);
    EXPECT_LE(bytes, kInitialWindow + largest);
    EXPECT_LE(largest, kInitialWindow + 8 * 1024);  // the window and a tile at most
    EXPECT_LT(tiles, 80u);
  }
  // Acknowledged, it goes on with the newest picture, all of it.
  source->Show(noise(640, 512, 2));
  ack(got);
  EXPECT_TRUE(source->WaitCaptures(1));
  for (;;) {
    std::uint32_t n;
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return messages > got || places.size() == 80; }))
          << places.size();
      if (places.size() == 80) break;
      n = got = messages;
    }
    ack(n);
  }
}

TEST_F(FlowTest, AViewerThatNeverAcknowledgesGetsWholePictures) {
  start(noise(640, 512, 1));
  read();
  ASSERT_TRUE(waitFor([&] { return tiles >= 80; }));
  std::lock_guard lk(mu);
  EXPECT_GT(bytes, 3 * kInitialWindow);
}

// ---------------------------------------------------------------------------
// The viewing side, fed raw (and hostile) messages.

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [a, b] = base::Pipe(1 << 20);
    sharer = a;
    client = std::make_unique<Client>(b);
  }
  // A failed ASSERT leaves only this function, not the test that called it.
  void put(std::uint8_t type, const Bytes& body) { ASSERT_TRUE(writeMsg(*sharer, type, body)); }
  // Sends a good one-tile message and waits for it: everything sent before
  // has then been handled.
  void sync() {
    // The version is read before sending, so the wait ends with this message's own step. The
    // client must know a size by now: tiles that come before one are ignored and would not raise
    // the version.
    auto v = client->Version();
    put(kTiles, tilesBody({{0, 0, jpegOf(solid(1, 1, {0, 0, 0}))}}));
    ASSERT_TRUE(client->WaitVersion(v + 1, kWait));
  }
  Image picture() {
    // Two layers to unpack: the result holds an error once reading has failed, and the optional
    // inside is empty while there is no picture yet. The colours have been through JPEG twice by
    // now, once per tile and once here.
    auto p = client->CurrentJPEG(90);
    EXPECT_TRUE(p.has_value());
    EXPECT_TRUE(p.has_value() && p->has_value());
    return p && *p ? decoded((*p)->JPEG) : Image{};
  }

  base::StreamPtr sharer;
  std::unique_ptr<Client> client;
};

TEST_F(ClientTest, SizesOfZeroOrAbove8192OrTooManyPixelsAreIgnored) {
  put(kTiles, tilesBody({{0, 0, jpegOf(solid(8, 8, {255, 255, 255}))}}));  // before any size: ignored
  // In 7681 x 4321 each side is allowed but the area is not: 33,189,601 pixels against the
  // 33,177,600 of 8192 x 4050, which is accepted below.
  for (auto [w, h] :
       std::vector<std::pair<int, int>>{{0, 10}, {10, 0}, {8193, 10}, {10, 8193}, {7681, 4321}}) {
    put(kResize, sizeBody(w, h));
  }
  put(kHello, Bytes{0, 1});  // too short: ignored
  put(kHello, sizeBody(1920, 1080));
  ASSERT_TRUE(client->WaitVersion(1, kWait));
  EXPECT_EQ(client->Version(), 1u);
  EXPECT_EQ(client->Size(), (std::pair{1920, 1080}));
  put(kResize, sizeBody(1920, 1080));  // the same size: no new buffer
  put(kResize, sizeBody(8192, 4050));  // the largest picture allowed
  // Had the repeated size counted, version 2 would already stand for 1920 x 1080 and the next
  // check could fail.
  ASSERT_TRUE(client->WaitVersion(2, kWait));
  EXPECT_EQ(client->Size(), (std::pair{8192, 4050}));
}

TEST_F(ClientTest, NoPictureUntilASizeAndItsTilesArrived) {
  auto p = client->CurrentJPEG(0);
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->has_value());
  put(kHello, Bytes{0, 64, 0, 64, 0, 64});
  ASSERT_TRUE(client->WaitVersion(1, kWait));
  p = client->CurrentJPEG(0);
  ASSERT_TRUE(p.has_value());
  // The size alone raises the version but gives nothing to show; it takes a tile as well.
  EXPECT_FALSE(p->has_value());
  sync();
  p = client->CurrentJPEG(0);
  ASSERT_TRUE(p && *p);
  // The hello made version 1, the tile sent by sync() version 2.
  EXPECT_EQ((*p)->Version, 2u);
  // The same version gives the same picture, made once.
  auto again = client->CurrentJPEG(0);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->JPEG, (*p)->JPEG);
}

TEST_F(ClientTest, BadTilesAreSkippedAndTheOthersPainted) {
  // A resize to 1920x1080 gives a black frame buffer.
  put(kHello, Bytes{0x07, 0x80, 0x04, 0x38, 0, 64});
  Bytes red = jpegOf(solid(64, 64, {250, 0, 0}));
  Bytes broken = red;
  broken.resize(20);
  // Tile 29, 16 starts at 1856, 1024: its 64 columns end exactly at the right edge, but only 56 of
  // its 64 rows fit. Column 1000 would start at pixel 64000.
  put(kTiles, tilesBody({
                  {0, 0, red},
                  {1, 0, jpegOf(solid(65, 64, {0, 250, 0}))},      // wider than a tile
                  {2, 0, Bytes{0xFF, 0xD8, 0xFF, 0x00, 1, 2, 3}},  // no picture in it
                  {3, 0, broken},                                  // cut short
                  {1000, 0, red},                                  // outside the picture
                  {29, 16, red},                                   // clipped at the corner
              }));
  // The whole message is one step of the version, although four of its six records are skipped.
  ASSERT_TRUE(client->WaitVersion(2, kWait));
  Image pic = picture();
  ASSERT_EQ(pic.W, 1920);
  EXPECT_TRUE(near(pic, 10, 10, {250, 0, 0}));
  // Columns 1 and 2 are still black, so the refused records painted nothing, not even in part.
  EXPECT_TRUE(near(pic, 64 + 10, 10, {0, 0, 0}));
  EXPECT_TRUE(near(pic, 128 + 10, 10, {0, 0, 0}));
  EXPECT_TRUE(near(pic, 1919, 1079, {250, 0, 0}));
  EXPECT_TRUE(near(pic, 1000, 500, {0, 0, 0}));
}

TEST_F(ClientTest, ARecordCutShortLeavesEarlierTilesButNoNewVersion) {
  // Two tiles side by side, so column 1 covers the pixels from 64 to 127.
  put(kHello, Bytes{0, 128, 0, 64, 0, 64});
  ASSERT_TRUE(client->WaitVersion(1, kWait));
  Bytes blue = jpegOf(solid(64, 64, {0, 0, 250}));
  // Second record: its JPEG length runs past the body.
  put(kTiles, tilesBody({{0, 0, blue}, {1, 0, blue, 100000}}));
  // A count above the records there are: the body ends inside the head of
  // the next record.
  put(kTiles, tilesBody({{1, 0, blue}}, 3));
  put(kTiles, Bytes{0});  // shorter than the count: ignored
  put(kCursor, Bytes{0, 5, 0, 6});
  sync();
  // The hello was version 1. The cursor message does not count either; it just changes the
  // position checked next.
  EXPECT_EQ(client->Version(), 2u);  // only the sync message counted
  EXPECT_EQ(client->Cursor(), (std::pair{5, 6}));
  Image pic = picture();
  EXPECT_TRUE(near(pic, 70, 10, {0, 0, 250}));  // painted by the cut messages
}

TEST_F(ClientTest, ABadLengthEndsReadingWithItsError) {
  // Written as raw bytes, because the claimed length has to differ from what really follows.
  ASSERT_TRUE(base::WriteAll(*sharer, wire(0x800001, kTiles, {})));
  // No version can come any more, so the wait has to report failure.
  ASSERT_FALSE(client->WaitVersion(1, kWait));
  auto err = client->Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "screen: bad message length 8388609");
  auto p = client->CurrentJPEG(0);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "screen: bad message length 8388609");
}

TEST_F(ClientTest, SendEncodesOneInputMessage) {
  ASSERT_TRUE(client->Send(kButtonDown, 2, 0, 0, "", 0.25, 1.5));
  ASSERT_TRUE(client->Send(kScroll, 0, -100000, 0, "", 0, 0));
  ASSERT_TRUE(client->Send(kText, 0, 0, 0, std::string(600, 'y'), 0, 0));
  auto input = [&] {  // the next message that is not an acknowledgement
    auto m = readMsg(*sharer);
    while (m && m->type == kAck) m = readMsg(*sharer);
    return m;
  };
  auto m = input();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, kInput);
  EXPECT_EQ(m->body, (Bytes{2, 0x09, 0xC4, 0x27, 0x10, 2}));
  m = input();
  ASSERT_TRUE(m);
  EXPECT_EQ(decodeInput(m->body)->Scroll, -32768);
  m = input();
  ASSERT_TRUE(m);
  EXPECT_EQ(decodeInput(m->body)->Text.size(), 512u);
}

TEST_F(ClientTest, AcknowledgesAtOnceThenEveryTilesMessageEvenABadOne) {
  put(kHello, Bytes{0, 64, 0, 64, 0, 64});
  put(kTiles, tilesBody({{0, 0, jpegOf(solid(64, 64, {1, 2, 3}))}}));
  put(kTiles, Bytes{0});  // too short to apply: acknowledged all the same
  put(kCursor, Bytes{0, 1, 0, 1});
  put(kTiles, tilesBody({{0, 0, jpegOf(solid(64, 64, {1, 2, 3}))}}));
  std::vector<std::uint32_t> acks;
  while (acks.size() < 4) {
    auto m = readMsg(*sharer);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->type, kAck);
    ASSERT_EQ(m->body.size(), 4u);
    acks.push_back(base::GetU32(m->body.data()));
  }
  EXPECT_EQ(acks, (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

// Waits until the viewer's picture passes `ok`: a picture and its changes
// may take more than one tiles message.
template <class P>
::testing::AssertionResult showsSoon(Client& c, P ok) {
  const auto end = base::Clock::now() + kWait;
  std::uint64_t v = 2;  // a size and a tiles message
  while (c.WaitVersion(v, end - base::Clock::now())) {
    auto p = c.CurrentJPEG(90);
    if (!p || !*p) return ::testing::AssertionFailure() << "no picture";
    if (ok(decoded((*p)->JPEG))) return ::testing::AssertionSuccess();
    v = (*p)->Version + 1;
  }
  return ::testing::AssertionFailure() << "the picture never showed it";
}

// Both sides together: what the sharer shows is what the viewer paints.
TEST(ServeAndClient, TheViewerShowsTheSharedPictureAndItsChanges) {
  auto [a, b] = base::Pipe(1 << 20);
  Image pic = solid(300, 200, {20, 60, 200});
  fill(pic, 100, 80, 60, 40, {230, 30, 30});
  FakeSource src(pic);
  FakeSink sink;
  base::Signal done;
  std::thread server([&, a = a] { (void)Serve(a, src, sink, done, {.FPS = 100}); });
  {
    Client c(b);
    EXPECT_TRUE(showsSoon(c, [](const Image& got) {
      return near(got, 130, 100, {230, 30, 30}) && near(got, 20, 20, {20, 60, 200}) &&
             near(got, 230, 140, {20, 60, 200});
    }));
    fill(pic, 100, 80, 60, 40, {20, 60, 200});
    fill(pic, 200, 120, 60, 40, {230, 30, 30});
    src.Show(pic);
    EXPECT_TRUE(showsSoon(c, [](const Image& got) {
      return near(got, 230, 140, {230, 30, 30}) && near(got, 130, 100, {20, 60, 200});
    }));
    ASSERT_TRUE(c.Send(kMove, 0, 0, 0, "", 0.5, 0.25));
    EXPECT_EQ(sink.WaitEvents(1), std::vector<std::string>{"move 150 50"});
  }
  done.Fire();
  server.join();
}

}  // namespace
}  // namespace vantrel::screen
