#include "screen/screen.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/bytes.h"

namespace vantrel::screen {

Source::~Source() = default;
Sink::~Sink() = default;

// ---------------------------------------------------------------------------
// Framing.

base::Result<Message> readMsg(base::Stream& s) {
  // Four bytes of length and one of type. An end of stream at the length is passed on as it is,
  // while one after it becomes ErrUnexpectedEOF, so a stream that stops between messages can be
  // told from one cut inside a message.
  std::uint8_t head[5];
  if (auto st = base::ReadFull(s, std::span(head, 4)); !st) return base::Fail(st.error());
  std::uint32_t n = base::GetU32(head);
  // The length is checked before anything is allocated for it.
  if (n == 0 || n > kMaxMessage) return base::Failf("screen: bad message length {}", n);
  if (auto st = base::ReadFull(s, std::span(head + 4, 1)); !st) {
    return base::Fail(base::Is(st.error(), base::ErrEOF) ? base::ErrUnexpectedEOF : st.error());
  }
  Message m;
  m.type = head[4];
  // The length counts the type byte, so 1 means an empty body. Zero was refused above, so the
  // subtraction cannot wrap.
  m.body.resize(n - 1);
  if (!m.body.empty()) {
    if (auto st = base::ReadFull(s, m.body); !st) {
      return base::Fail(base::Is(st.error(), base::ErrEOF) ? base::ErrUnexpectedEOF : st.error());
    }
  }
  return m;
}

// The head and the body are two separate writes, so callers that share a stream between threads
// hold a mutex around the whole call.
base::Status writeMsg(base::Stream& s, std::uint8_t type, std::span<const std::uint8_t> body) {
  // The type byte takes one from the limit: a body of 0x7FFFFF bytes gives a length of 0x800000,
  // the largest that readMsg accepts.
  if (body.size() >= kMaxMessage) return base::Failf("screen: message of {} bytes is too long", body.size());
  std::uint8_t head[5];
  base::PutU32(head, static_cast<std::uint32_t>(body.size() + 1));
  head[4] = type;
  if (auto st = base::WriteAll(s, std::span<const std::uint8_t>(head, 5)); !st) return st;
  if (body.empty()) return {};
  return base::WriteAll(s, body);
}

// ---------------------------------------------------------------------------
// Input events.

std::uint16_t positionOf(double f) {
  // Written as a negated test because every ordered comparison with NaN is false; f <= 0 would let
  // it through to the cast.
  if (!(f > 0)) return 0;  // NaN too
  if (f >= 1) return 10000;
  // The cast cuts off the fraction: 0.5 becomes 5000 and 0.99999 becomes 9999.
  return static_cast<std::uint16_t>(f * 10000);
}

// Writes the kind and then only the fields that kind uses, in the order decodeInput reads them.
// The two switches have to change together.
std::vector<std::uint8_t> InputEvent::encode() const {
  std::vector<std::uint8_t> out;
  base::Writer w(out);
  w.U8(Kind);
  switch (Kind) {
    case kMove:
      w.U16(X);
      w.U16(Y);
      break;
    case kButtonDown:
    case kButtonUp:
      w.U16(X);
      w.U16(Y);
      w.U8(Button);
      break;
    case kScroll:
      w.U16(X);
      w.U16(Y);
      // A negative amount travels as its two's complement: -120 goes out as 0xFF88, and
      // decodeInput casts it back.
      w.U16(static_cast<std::uint16_t>(Scroll));
      break;
    case kKeyDown:
    case kKeyUp:
      w.U32(Key);
      break;
    case kText: {
      size_t n = std::min(Text.size(), kMaxText);
      w.U16(static_cast<std::uint16_t>(n));
      w.Raw(std::string_view(Text).substr(0, n));
      break;
    }
    default:
      break;
  }
  return out;
}

std::optional<InputEvent> decodeInput(std::span<const std::uint8_t> body) {
  base::Reader r(body);
  auto kind = r.U8();
  if (!kind) return std::nullopt;
  InputEvent e;
  e.Kind = *kind;
  // Reads the two coordinates that start every pointer event and stores them in e; false means the
  // body was too short.
  auto pos = [&]() -> bool {
    auto x = r.U16();
    auto y = r.U16();
    if (!x || !y) return false;
    // A position past the edge means the edge.
    e.X = std::min<std::uint16_t>(*x, 10000);
    e.Y = std::min<std::uint16_t>(*y, 10000);
    return true;
  };
  switch (e.Kind) {
    case kMove:
      if (!pos()) return std::nullopt;
      break;
    case kButtonDown:
    case kButtonUp: {
      if (!pos()) return std::nullopt;
      auto b = r.U8();
      if (!b) return std::nullopt;
      e.Button = *b;
      break;
    }
    case kScroll: {
      if (!pos()) return std::nullopt;
      auto a = r.U16();
      if (!a) return std::nullopt;
      e.Scroll = static_cast<std::int16_t>(*a);
      break;
    }
    case kKeyDown:
    case kKeyUp: {
      auto k = r.U32();
      if (!k) return std::nullopt;
      e.Key = *k;
      break;
    }
    case kText: {
      auto n = r.U16();
      // The claimed length is checked against the limit first, and Raw then fails if the body
      // holds fewer bytes than claimed.
      if (!n || *n > kMaxText) return std::nullopt;
      auto t = r.Raw(*n);
      if (!t) return std::nullopt;
      e.Text = base::AsString(*t);
      break;
    }
    // An unknown kind is still returned as an event; the switch in Serve has no case for it, so
    // the sink is not called.
    default:
      break;
  }
  return e;
}

// ---------------------------------------------------------------------------
// The sharer's window.

bool SendWindow::MaySend(base::TimePoint now) {
  if (unlimited_ || inFlight_ == 0) return true;
  if (inFlight_ + kMessageBudget <= window_) return true;
  if (!acking_ && firstSend_ && now >= *firstSend_ + kAckGrace) {
    // No acknowledgement came: a viewer that does not send them. What is
    // sent from now on is not tracked (nothing would ever free it).
    unlimited_ = true;
    flights_.clear();
    inFlight_ = 0;
    return true;
  }
  return false;
}

std::optional<base::TimePoint> SendWindow::GraceEnd() const {
  if (acking_ || unlimited_ || !firstSend_) return std::nullopt;
  return *firstSend_ + kAckGrace;
}

size_t SendWindow::Budget() const {
  if (unlimited_) return 0;
  if (acking_) return kMessageBudget;
  return inFlight_ < window_ ? window_ - inFlight_ : 1;
}

std::uint32_t SendWindow::Sent(size_t bytes, base::TimePoint at) {
  const std::uint32_t seq = next_++;
  if (!firstSend_) firstSend_ = at;
  if (!unlimited_) {
    flights_.push_back({seq, bytes, at});
    inFlight_ += bytes;
  }
  return seq;
}

bool SendWindow::Acked(std::uint32_t n, base::TimePoint at) {
  acking_ = true;
  unlimited_ = false;
  if (flights_.empty()) return false;
  // Only a message in flight counts (numbers wrap after 2^32 messages).
  const std::uint32_t ahead = n - flights_.front().seq;
  if (ahead >= flights_.size()) return false;
  const bool full = inFlight_ + kMessageBudget > window_;
  size_t acked = 0;
  base::TimePoint sentAt;
  for (std::uint32_t i = 0; i <= ahead; ++i) {
    acked += flights_.front().bytes;
    sentAt = flights_.front().at;
    flights_.pop_front();
  }
  inFlight_ -= acked;

  const base::Duration delay = std::max(at - sentAt, base::Duration::zero());
  if (!base_ || delay < *base_) base_ = delay;
  recent_[nRecent_++ % recent_.size()] = delay;
  base::Duration current = delay;
  for (size_t i = 0; i < std::min(nRecent_, recent_.size()); ++i) current = std::min(current, recent_[i]);
  const double queued = std::chrono::duration<double>(current - *base_).count();
  const double target = std::chrono::duration<double>(target_).count();
  // Above the target the window shrinks in proportion (at most four
  // messages' worth per window of acknowledgements); below it grows by up
  // to a message per window, but only while the window is what holds the
  // sender back.
  const double off = std::clamp((target - queued) / target, -4.0, 1.0);
  if (off > 0 && !full) return true;
  const double delta =
      off * static_cast<double>(acked) * static_cast<double>(kMessageBudget) / static_cast<double>(window_);
  const double w = std::clamp(static_cast<double>(window_) + delta, static_cast<double>(kMinWindow),
                              static_cast<double>(kMaxWindow));
  window_ = static_cast<size_t>(w);
  return true;
}

// ---------------------------------------------------------------------------
// Sharing.

namespace {

// A picture a source handed out, checked to be whole and expressible on the
// wire.
base::Status checkPicture(const Image* img) {
  if (!img) return base::Fail(base::Error("screen: the source gave no picture"));
  // Sides are limited to 0xFFFF because sizeBody sends them as 16-bit numbers. The byte count is
  // worked out in size_t, since 65535 x 65535 x 4 does not fit an int. The comparing and copying
  // in tileSender rely on this check.
  if (img->W <= 0 || img->H <= 0 || img->W > 0xFFFF || img->H > 0xFFFF ||
      img->Pix.size() < static_cast<size_t>(img->W) * static_cast<size_t>(img->H) * 4) {
    return base::Failf("screen: the source gave a picture of {}x{} with {} bytes", img->W, img->H,
                       img->Pix.size());
  }
  return {};
}

// The sharer's picture bookkeeping: the pixels last sent, to find the tiles
// that changed, the tiles still owed whatever their pixels (after a resize),
// and the message being filled.
class tileSender {
 public:
  using Writer = std::function<base::Status(std::span<const std::uint8_t> body)>;
  tileSender(Writer write, JPEGCodec& codec, int quality)
      : write_(std::move(write)), codec_(codec), quality_(quality) {}

  // Sends every tile (forced) or the tiles owed or whose pixels differ from
  // those sent before, in messages of at most 48 tiles and, when the
  // message's budget is not zero, of about that many JPEG bytes (a message
  // holds at least one tile). Nothing is sent when nothing changed. Before
  // each message it asks `mayStart` for the message's budget; on nullopt it
  // stops (false) and the tiles not looked at are left for the next
  // picture, which starts where this one stopped. A whole pass goes row by
  // row from the top, left to right.
  base::Result<bool> send(const Image& img, bool forced,
                          const std::function<std::optional<size_t>()>& mayStart) {
    if (forced || prev_.W != img.W || prev_.H != img.H) {
      prev_.Resize(img.W, img.H);
      cols_ = (img.W + kTileSize - 1) / kTileSize;
      rows_ = (img.H + kTileSize - 1) / kTileSize;
      owed_.assign(static_cast<size_t>(cols_) * static_cast<size_t>(rows_), true);
      cursor_ = 0;
    }
    // A still screen costs one comparison with the last picture: an exact
    // test (no hash collision can hide a change) that runs at memory speed.
    const size_t total = owed_.size();
    size_t budget = 0;
    start();
    for (size_t k = 0; k < total; ++k) {
      const size_t idx = (cursor_ + k) % total;
      const int r = static_cast<int>(idx / static_cast<size_t>(cols_)),
                c = static_cast<int>(idx % static_cast<size_t>(cols_));
      const int y0 = r * kTileSize, th = std::min(kTileSize, img.H - y0);
      const int x0 = c * kTileSize, tw = std::min(kTileSize, img.W - x0);
      const size_t off = static_cast<size_t>(x0) * 4, bytes = static_cast<size_t>(tw) * 4;
      bool changed = owed_[idx];
      for (int y = 0; y < th && !changed; ++y) {
        changed = std::memcmp(img.Row(y0 + y) + off, prev_.Row(y0 + y) + off, bytes) != 0;
      }
      if (!changed) continue;
      if (count_ == 0) {
        auto b = mayStart();
        if (!b) {
          cursor_ = idx;
          return false;
        }
        budget = *b;
      }
      for (int y = 0; y < th; ++y) std::memcpy(prev_.Row(y0 + y) + off, img.Row(y0 + y) + off, bytes);
      owed_[idx] = false;
      auto jpeg = codec_.Encode(img.Row(y0) + off, tw, th, img.Stride(), quality_);
      if (!jpeg) return base::Fail(jpeg.error());
      base::Writer w(body_);
      w.U16(static_cast<std::uint16_t>(c));
      w.U16(static_cast<std::uint16_t>(r));
      w.U32(static_cast<std::uint32_t>(jpeg->size()));
      w.Raw(*jpeg);
      jpegBytes_ += jpeg->size();
      if (++count_ == kTilesPerMessage || (budget > 0 && jpegBytes_ >= budget)) {
        if (auto st = flush(); !st) return base::Fail(st.error());
        start();
      }
    }
    cursor_ = 0;
    if (count_ > 0) {
      if (auto st = flush(); !st) return base::Fail(st.error());
    }
    return true;
  }

 private:
  void start() {
    body_.assign(2, 0);
    count_ = 0;
    jpegBytes_ = 0;
  }
  base::Status flush() {
    base::PutU16(body_.data(), static_cast<std::uint16_t>(count_));
    return write_(body_);
  }

  Writer write_;
  JPEGCodec& codec_;
  const int quality_;
  Image prev_;
  int cols_ = 0, rows_ = 0;
  std::vector<bool> owed_;
  size_t cursor_ = 0;
  std::vector<std::uint8_t> body_;
  int count_ = 0;
  size_t jpegBytes_ = 0;
};

// The hello body has six bytes, with the tile size last; a resize has only the first four. The
// casts lose nothing because checkPicture has limited both sides.
std::vector<std::uint8_t> sizeBody(int w, int h, bool hello) {
  std::vector<std::uint8_t> b;
  base::Writer wr(b);
  wr.U16(static_cast<std::uint16_t>(w));
  wr.U16(static_cast<std::uint16_t>(h));
  if (hello) wr.U16(kTileSize);
  return b;
}

}  // namespace

base::Status Serve(const base::StreamPtr& stream, Source& source, Sink& sink, base::Waitable& done,
                   const ServeOptions& o) {
  const int fps = o.FPS > 0 ? o.FPS : 12;
  const int quality = o.Quality > 0 ? std::min(o.Quality, 100) : 55;
  const base::Duration target = o.QueueTarget > base::Duration::zero() ? o.QueueTarget : kDefaultQueueTarget;
  auto logf = [&](std::string_view text) {
    if (o.Logf) o.Logf(text);
  };
  auto codec = NewJPEGCodec();
  if (!codec) {
    (void)stream->Close();
    return base::Fail(codec.error());
  }

  // The picture size the input task turns fractions into pixels with.
  std::mutex sizeMu;
  int curW = 0, curH = 0;
  std::mutex wmu;  // every message write
  base::Signal inputEnded;
  std::optional<base::Error> inputErr;
  // The window of tiles bytes, fed by the input task's acknowledgements.
  std::mutex winMu;
  SendWindow win(target);
  base::Wake acked;

  std::jthread input;
  try {
    input = std::jthread([&] {
      for (;;) {
        auto m = readMsg(*stream);
        if (!m) {
          {
            std::lock_guard lk(sizeMu);
            inputErr = m.error();
          }
          inputEnded.Fire();
          return;
        }
        if (m->type == kAck) {
          if (m->body.size() >= 4) {
            std::lock_guard lk(winMu);
            (void)win.Acked(base::GetU32(m->body.data()), base::Clock::now());
          }
          acked.Notify();
          continue;
        }
        if (m->type != kInput) continue;
        auto e = decodeInput(m->body);
        if (!e) continue;
        int w, h;
        {
          std::lock_guard lk(sizeMu);
          w = curW;
          h = curH;
        }
        const int x = static_cast<int>(std::int64_t{w} * e->X / 10000);
        const int y = static_cast<int>(std::int64_t{h} * e->Y / 10000);
        switch (e->Kind) {
          case kMove:
            sink.Move(x, y);
            break;
          case kButtonDown:
          case kButtonUp:
            sink.Button(x, y, e->Button, e->Kind == kButtonDown);
            break;
          case kScroll:
            sink.Scroll(x, y, e->Scroll);
            break;
          case kKeyDown:
          case kKeyUp:
            sink.Key(e->Key, e->Kind == kKeyDown);
            break;
          case kText:
            sink.Text(e->Text);
            break;
          default:
            break;
        }
      }
    });
  } catch (const std::system_error& e) {
    (void)stream->Close();
    return base::Failf("screen: cannot start the input task: {}", e.what());
  }
  // Every way out closes the stream, which ends the input task's read, and
  // waits for that task.
  struct closer {
    const base::StreamPtr& s;
    std::jthread& t;
    ~closer() {
      (void)s->Close();
      if (t.joinable()) t.join();
    }
  } closeOnExit{stream, input};

  auto first = source.Capture();
  if (!first) return base::Fail(first.error());
  if (auto st = checkPicture(*first); !st) return st;
  int w = (*first)->W, h = (*first)->H;
  {
    std::lock_guard lk(sizeMu);
    curW = w;
    curH = h;
  }
  {
    std::lock_guard lk(wmu);
    if (auto st = writeMsg(*stream, kHello, sizeBody(w, h, true)); !st) return st;
  }
  // Every tiles message is counted in the window before it is written, so
  // that its acknowledgement can never come first.
  tileSender tiles(
      [&](std::span<const std::uint8_t> body) {
        {
          std::lock_guard lk(winMu);
          (void)win.Sent(body.size() + 5, base::Clock::now());
        }
        std::lock_guard lk(wmu);
        return writeMsg(*stream, kTiles, body);
      },
      **codec, quality);
  auto mayStart = [&]() -> std::optional<size_t> {
    std::lock_guard lk(winMu);
    if (!win.MaySend(base::Clock::now())) return std::nullopt;
    return win.Budget();
  };
  if (auto st = tiles.send(**first, true, mayStart); !st) return base::Fail(st.error());

  const auto period = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(1.0 / fps));
  auto next = base::Clock::now() + period;
  std::array<base::Waitable*, 2> ends{&done, &inputEnded};
  std::array<base::Waitable*, 3> endsOrAck{&done, &inputEnded, &acked};
  auto inputError = [&] {
    std::lock_guard lk(sizeMu);
    return base::Fail(*inputErr);
  };
  for (;;) {
    int got = base::WaitAnyUntil(ends, next);
    if (got == 0) return {};
    if (got == 1) return inputError();
    // While the window is full nothing is captured: the picture taken once
    // it opens is the newest, and the ones between are skipped.
    for (;;) {
      std::optional<base::TimePoint> grace;
      {
        std::lock_guard lk(winMu);
        if (win.MaySend(base::Clock::now())) break;
        grace = win.GraceEnd();
      }
      got = base::WaitAnyUntil(endsOrAck, grace);
      if (got == 0) return {};
      if (got == 1) return inputError();
    }
    // A tick that ran late does not make the next ones run back to back.
    next += period;
    if (auto now = base::Clock::now(); next < now) next = now + period;

    auto img = source.Capture();
    base::Status ok = img ? checkPicture(*img) : base::Fail(img.error());
    if (!ok) {
      logf(fmt::format("screen: capture: {}", ok.error()));
      continue;
    }
    const Image& pic = **img;
    if (pic.W == w && pic.H == h) {
      if (auto st = tiles.send(pic, false, mayStart); !st) return base::Fail(st.error());
      continue;
    }
    w = pic.W;
    h = pic.H;
    {
      std::lock_guard lk(sizeMu);
      curW = w;
      curH = h;
    }
    {
      std::lock_guard lk(wmu);
      if (auto st = writeMsg(*stream, kResize, sizeBody(w, h, false)); !st) return st;
    }
    if (auto st = tiles.send(pic, true, mayStart); !st) return base::Fail(st.error());
  }
}

// ---------------------------------------------------------------------------
// Viewing.

Client::Client(base::StreamPtr rw) : rw_(std::move(rw)) {
  try {
    reader_ = std::jthread([this] { readLoop(); });
  } catch (const std::system_error& e) {
    // Stored where the end of the reading task is also reported, so Err shows it and WaitVersion
    // does not wait for a task that never ran.
    err_ = base::Errorf("screen: cannot start the reading task: {}", e.what());
  }
}

// Closing the stream ends a read in progress; the join then makes sure the task has stopped using
// the members before they are destroyed.
Client::~Client() {
  (void)rw_->Close();
  if (reader_.joinable()) reader_.join();
}

void Client::readLoop() {
  auto codec = NewJPEGCodec();
  base::Error why;
  if (!codec) {
    why = codec.error();
  } else {
    Image tile;
    // Tells the sharer that this viewer acknowledges; then one
    // acknowledgement for every tiles message, once applied. A sharer
    // that does not know them ignores them.
    std::uint32_t tilesSeen = 0;
    auto ack = [&] {
      std::uint8_t b[4];
      base::PutU32(b, tilesSeen);
      std::lock_guard lk(wmu_);
      (void)writeMsg(*rw_, kAck, b);
    };
    ack();
    for (;;) {
      auto m = readMsg(*rw_);
      if (!m) {
        why = m.error();
        break;
      }
      const auto& b = m->body;
      switch (m->type) {
        case kHello:
        case kResize:
          if (b.size() >= 4) setSize(base::GetU16(b.data()), base::GetU16(b.data() + 2));
          break;
        case kTiles:
          applyTiles(b, **codec, tile);
          ++tilesSeen;
          ack();
          break;
        case kCursor:
          if (b.size() >= 4) {
            std::lock_guard lk(mu_);
            cursorX_ = base::GetU16(b.data());
            cursorY_ = base::GetU16(b.data() + 2);
          }
          break;
        default:
          break;
      }
    }
  }
  std::lock_guard lk(mu_);
  err_ = why;
  cv_.notify_all();
}

void Client::setSize(int w, int h) {
  // A refused size leaves the current frame buffer in place. Both limits matter: 8192 x 8192
  // passes the side check, but its 67,108,864 pixels exceed the 33,177,600 allowed.
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || std::int64_t{w} * h > kMaxPixels) return;
  std::lock_guard lk(mu_);
  // A repeated size keeps the painted pixels and the version.
  if (fb_ && w == w_ && h == h_) return;
  fb_.emplace();
  fb_->Resize(w, h);
  w_ = w;
  h_ = h;
  ++version_;
  cv_.notify_all();
}

// Decodes each tile outside mu_ and takes the lock only to copy it in, so other threads wait for a
// short copy and not for the codec.
void Client::applyTiles(std::span<const std::uint8_t> body, JPEGCodec& codec, Image& tile) {
  if (body.size() < 2) return;
  {
    std::lock_guard lk(mu_);
    if (!fb_) return;
  }
  base::Reader r(body);
  const int count = *r.U16();
  for (int i = 0; i < count; ++i) {
    // Eight bytes are the column, the row and the length, so the three reads after this test
    // cannot come back empty.
    if (r.Remaining() < 8) return;  // cut short: painted tiles stay, the version does not move
    const int col = *r.U16(), row = *r.U16();
    const std::uint32_t n = *r.U32();
    auto jpeg = r.Raw(n);
    if (!jpeg) return;
    // The header is read first, so that a tile never allocates more than
    // 64 x 64 pixels.
    auto size = codec.Size(*jpeg);
    if (!size || size->first <= 0 || size->second <= 0 || size->first > kTileSize ||
        size->second > kTileSize) {
      // A tile that is not a usable JPEG is passed over; the rest of the message is still painted
      // and the version still moves.
      continue;
    }
    if (!codec.Decode(*jpeg, tile)) continue;
    // Only the reading task replaces the frame buffer, so its size is
    // still the one seen above.
    std::lock_guard lk(mu_);
    const int x0 = col * kTileSize, y0 = row * kTileSize;
    // Tiles that start outside the picture are dropped. The largest column, 65535, gives
    // 4,194,240, which fits an int.
    if (x0 >= w_ || y0 >= h_) continue;
    // Cuts a tile at the picture's edge: in a picture 100 wide, column 1 starts at 64 and at most
    // 36 pixels of each row are copied.
    const int cw = std::min(tile.W, w_ - x0), ch = std::min(tile.H, h_ - y0);
    for (int y = 0; y < ch; ++y) {
      std::memcpy(fb_->Row(y0 + y) + static_cast<size_t>(x0) * 4, tile.Row(y), static_cast<size_t>(cw) * 4);
    }
  }
  std::lock_guard lk(mu_);
  // One step for the whole message, so waiting threads are woken once and not for every tile.
  ++version_;
  painted_ = true;
  cv_.notify_all();
}

std::pair<int, int> Client::Size() {
  std::lock_guard lk(mu_);
  return {w_, h_};
}

std::uint64_t Client::Version() {
  std::lock_guard lk(mu_);
  return version_;
}

std::pair<int, int> Client::Cursor() {
  std::lock_guard lk(mu_);
  return {cursorX_, cursorY_};
}

std::optional<base::Error> Client::Err() {
  std::lock_guard lk(mu_);
  return err_;
}

bool Client::WaitVersion(std::uint64_t v, base::Duration timeout) {
  std::unique_lock lk(mu_);
  // The condition is tested before the first wait, so a version already reached returns at once.
  cv_.wait_for(lk, timeout, [&] { return version_ >= v || err_.has_value(); });
  // The answer depends on the version alone: it is true even if the reading task has ended, as
  // long as v was reached.
  return version_ >= v;
}

base::Result<std::optional<Client::Picture>> Client::CurrentJPEG(int quality) {
  std::unique_lock lk(mu_);
  if (!fb_ || !painted_) {
    // The error is reported only while there is no painted picture; after that the last one is
    // still handed out when the stream has ended.
    if (err_) return base::Fail(*err_);
    return std::optional<Picture>();
  }
  if (haveJPEG_ && jpegVer_ == version_) return std::optional<Picture>(Picture{jpeg_, jpegVer_});
  // Pixels and version are taken under the same lock, so the number matches the copy.
  Image copy = *fb_;
  const std::uint64_t ver = version_;
  lk.unlock();
  // The slow part runs on a copy, outside the lock.
  auto codec = NewJPEGCodec();
  if (!codec) return base::Fail(codec.error());
  auto bytes = (*codec)->Encode(copy.Pix.data(), copy.W, copy.H, copy.Stride(), quality > 0 ? quality : 70);
  if (!bytes) return base::Fail(bytes.error());
  // The encoded bytes belong to the codec, which ends with this call, so they are copied.
  Picture p{std::vector<std::uint8_t>(bytes->begin(), bytes->end()), ver};
  lk.lock();
  // Another call may have stored a newer picture while the lock was open. If version 8 is already
  // there, a late 7 does not replace it, though this caller still gets its 7.
  if (!haveJPEG_ || jpegVer_ < ver) {
    jpeg_ = p.JPEG;
    jpegVer_ = ver;
    haveJPEG_ = true;
  }
  return std::optional<Picture>(std::move(p));
}

base::Status Client::Send(std::uint8_t kind, std::uint8_t button, int scroll, std::uint32_t key,
                          std::string_view text, double x, double y) {
  InputEvent e;
  e.Kind = kind;
  e.Button = button;
  // Clamped rather than wrapped, so a large turn never reads as the other
  // direction.
  e.Scroll = static_cast<std::int16_t>(std::clamp(scroll, -32768, 32767));
  e.Key = key;
  e.Text = std::string(text.substr(0, kMaxText));
  e.X = positionOf(x);
  e.Y = positionOf(y);
  auto body = e.encode();
  // The event is encoded before the lock is taken, which then covers only the write and keeps
  // messages from several threads apart.
  std::lock_guard lk(wmu_);
  return writeMsg(*rw_, kInput, body);
}

}  // namespace vantrel::screen
