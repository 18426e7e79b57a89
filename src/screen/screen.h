// Screen sharing over any reliable byte stream. The sharing side (Serve)
// captures the screen a dozen times a second, cuts each picture into 64x64
// tiles and sends only the tiles whose pixels changed, each as a small
// JPEG; the viewing side (Client) paints them into a frame buffer and hands
// out the whole picture as one JPEG. Input events travel back with
// positions as fractions of the picture, so the two sides never agree on a
// resolution.
//
// Wire: every message is u32 L (1 + body length, 1..8 MiB), u8 type, body;
// numbers big-endian. Both sides treat every message as untrusted: each
// length, count, position and picture size is checked before anything is
// allocated for it, and what does not fit is ignored.
//
// Flow control: the viewer acknowledges every tiles message it has
// received and applied (0x82, with the number of tiles messages so far; a
// lone 0x82 with 0 as soon as it starts says that it acknowledges). The
// sharer times each tiles message from its write to its acknowledgement,
// keeps the lowest time seen as the path's base, and lets only as many
// bytes be unacknowledged as keep the delay within a small target over
// that base (SendWindow): so it never keeps a standing queue in a slow
// link that other connections share. While the window is full it neither
// captures nor sends; when it opens it captures the newest picture (the
// frames between are skipped). A viewer that never acknowledges (older
// versions) gets every picture: after a first window's worth of bytes the
// sharer waits kAckGrace for an acknowledgement, then sends without a
// window. A sharer that ignores 0x82 (older versions) is not affected.
//
// The package knows nothing of any OS: the screen is read through a Source
// and input goes to a Sink, both supplied by the caller.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "screen/jpeg.h"

namespace vantrel::screen {

inline constexpr std::uint32_t kMaxMessage = 0x800000;  // largest L
inline constexpr int kTileSize = 64;
inline constexpr int kTilesPerMessage = 48;
inline constexpr size_t kMaxText = 512;
// Pictures the viewer accepts: no side above 8192, at most 7680 x 4320.
inline constexpr int kMaxSide = 8192;
inline constexpr std::int64_t kMaxPixels = 7680LL * 4320LL;

enum MsgType : std::uint8_t {
  kHello = 0x01,   // sharer: u16 width, u16 height, u16 tile size
  kTiles = 0x02,   // sharer: u16 count, count x (u16 col, u16 row, u32 n, n bytes JPEG)
  kResize = 0x03,  // sharer: u16 width, u16 height
  kCursor = 0x04,  // sharer: u16 x, u16 y (never sent by this sharer)
  kInput = 0x81,   // viewer: one input event
  kAck = 0x82,     // viewer: u32 tiles messages received and applied so far
};

enum InputKind : std::uint8_t {
  kMove = 1,
  kButtonDown = 2,
  kButtonUp = 3,
  kScroll = 4,
  kKeyDown = 5,
  kKeyUp = 6,
  kText = 7,
};

struct Message {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> body;
};

// Reads one message; "screen: bad message length %d" for L = 0 or above
// 8 MiB (before anything is allocated for it).
base::Result<Message> readMsg(base::Stream& s);
// Writes the 5-byte head, then the body (when not empty). The body must
// fit (at most 8 MiB - 1).
base::Status writeMsg(base::Stream& s, std::uint8_t type, std::span<const std::uint8_t> body);

// The picture source of the sharing side.
class Source {
 public:
  virtual ~Source();
  // The current screen. The image may be the same object on every call; it
  // is only read until the next call.
  virtual base::Result<const Image*> Capture() = 0;
};

// The input sink of the sharing side. Positions are pixels of the captured
// picture (x may equal the width, y the height, for a fraction of 1).
// Button numbers and key codes mean what the sink makes of them (Windows
// virtual-key codes; buttons 2 right, 3 middle, anything else left).
class Sink {
 public:
  virtual ~Sink();
  virtual void Button(int x, int y, std::uint8_t button, bool down) = 0;
  virtual void Key(std::uint32_t code, bool down) = 0;
  virtual void Move(int x, int y) = 0;
  // amount > 0: the wheel turned away from the user.
  virtual void Scroll(int x, int y, int amount) = 0;
  virtual void Text(std::string_view utf8) = 0;
};

// One input event; positions as 0..10000 (the fraction times 10000).
struct InputEvent {
  std::uint8_t Kind = 0;
  std::uint16_t X = 0, Y = 0;
  std::uint8_t Button = 0;
  std::int16_t Scroll = 0;
  std::uint32_t Key = 0;
  std::string Text;  // at most 512 bytes once encoded

  // The message body. Unknown kinds travel as the kind byte alone; text is
  // cut to its first 512 bytes.
  std::vector<std::uint8_t> encode() const;
};

// A fraction of the picture (clamped to 0..1; NaN is 0) as 0..10000.
std::uint16_t positionOf(double fraction);

// The event in a 0x81 body; nullopt when a field of its kind is missing,
// or a text claims more than 512 bytes. Extra bytes are allowed. Unknown
// kinds come back with only the kind set. Positions above 10000 are taken
// as 10000 (the picture's edge).
std::optional<InputEvent> decodeInput(std::span<const std::uint8_t> body);

// The sharer's window of unacknowledged tiles bytes. Not thread-safe;
// times are the caller's, so tests drive them.
inline constexpr size_t kMessageBudget = 8 * 1024;  // a tiles message's JPEG bytes, once windowed
inline constexpr size_t kInitialWindow = 32 * 1024;
inline constexpr size_t kMinWindow = kMessageBudget;
inline constexpr size_t kMaxWindow = 8 * 1024 * 1024;
inline constexpr base::Duration kAckGrace = std::chrono::seconds(1);
inline constexpr base::Duration kDefaultQueueTarget = std::chrono::milliseconds(3);

class SendWindow {
 public:
  explicit SendWindow(base::Duration target = kDefaultQueueTarget) : target_(target) {}

  // Whether a tiles message may be written now: always when nothing is in
  // flight; otherwise while the bytes in flight leave room for a message
  // within the window. Before any acknowledgement the window is the
  // initial one; kAckGrace after the first write without one, none.
  bool MaySend(base::TimePoint now);
  // When MaySend may turn true without an acknowledgement (the end of the
  // grace); nullopt once that is decided.
  std::optional<base::TimePoint> GraceEnd() const;
  // The JPEG bytes the next tiles message may carry (it carries at least
  // one tile): kMessageBudget once acknowledgements come, the room left in
  // the initial window before, and no limit (0) without a window.
  size_t Budget() const;
  // A tiles message of `bytes` written at `at`; returns its number (1, 2,
  // ...).
  std::uint32_t Sent(size_t bytes, base::TimePoint at);
  // An acknowledgement of messages 1..n received at `at`. False (and
  // nothing changes but that acknowledgements are known to come) when n
  // acknowledges no message in flight: 0, a number acknowledged before or
  // one not sent yet.
  bool Acked(std::uint32_t n, base::TimePoint at);

  bool Acking() const { return acking_; }
  // Without a window (a viewer that does not acknowledge).
  bool Unlimited() const { return unlimited_; }
  size_t InFlight() const { return inFlight_; }
  size_t Window() const { return window_; }
  // The lowest write-to-acknowledgement time seen (zero before any).
  base::Duration Base() const { return base_.value_or(base::Duration::zero()); }

 private:
  struct Flight {
    std::uint32_t seq;
    size_t bytes;
    base::TimePoint at;
  };
  const base::Duration target_;
  std::deque<Flight> flights_;
  std::uint32_t next_ = 1;
  size_t inFlight_ = 0;
  size_t window_ = kInitialWindow;
  bool acking_ = false, unlimited_ = false;
  std::optional<base::TimePoint> firstSend_;
  std::optional<base::Duration> base_;
  std::array<base::Duration, 4> recent_{};  // the last delays: their lowest is the current one
  size_t nRecent_ = 0;
};

struct ServeOptions {
  int FPS = 0;                                 // 0 or less: 12
  int Quality = 0;                             // tile JPEG quality; 0 or less: 55
  base::Duration QueueTarget{};                // queuing delay allowed; zero or less: 3 ms
  std::function<void(std::string_view)> Logf;  // absent: no logging
};

// The sharing side. Returns when `done` fires (success), when the input
// direction of the stream ends (that error, end of stream included), when
// a message cannot be written, or when the very first capture fails. It
// closes `stream` on its way out (which is what ends its input task), and
// calls the sink only from that task, the source only from the calling one.
base::Status Serve(const base::StreamPtr& stream, Source& source, Sink& sink, base::Waitable& done,
                   const ServeOptions& options = {});

// The viewing side: a reading task paints the tiles into a frame buffer
// and acknowledges each tiles message (0x82);
// the whole picture is made as JPEG at most once per version. Safe for use
// from several threads; Send has a lock of its own, so input goes out while
// a picture is being decoded or encoded.
class Client {
 public:
  // Starts the reading task on `rw`; the client closes `rw` when destroyed.
  explicit Client(base::StreamPtr rw);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The picture size; 0 x 0 until the first size message.
  std::pair<int, int> Size();

  struct Picture {
    std::vector<std::uint8_t> JPEG;
    std::uint64_t Version = 0;
  };
  // The whole picture as JPEG (quality 0 or less: 70). Nothing, with no
  // error, until a size and a whole tiles message have arrived; nothing
  // with the reading task's error when it ended before there was a frame
  // buffer.
  base::Result<std::optional<Picture>> CurrentJPEG(int quality);

  // Encodes one input event and sends it as a 0x81 message. Fractions are
  // of the picture's width and height.
  base::Status Send(std::uint8_t kind, std::uint8_t button, int scroll, std::uint32_t key,
                    std::string_view text, double x, double y);

  // Bumped on every size change and every tiles message fully applied.
  std::uint64_t Version();
  // The last cursor message (0, 0 before any).
  std::pair<int, int> Cursor();
  // Why the reading task ended; nullopt while it runs.
  std::optional<base::Error> Err();
  // Waits until the version is at least `v` (true), or the reading task
  // ended or `timeout` passed (false).
  bool WaitVersion(std::uint64_t v, base::Duration timeout);

 private:
  void readLoop();
  void setSize(int w, int h);
  void applyTiles(std::span<const std::uint8_t> body, JPEGCodec& codec, Image& tile);

  base::StreamPtr rw_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Image> fb_;
  int w_ = 0, h_ = 0;
  std::uint64_t version_ = 0;
  bool painted_ = false;
  std::vector<std::uint8_t> jpeg_;
  std::uint64_t jpegVer_ = 0;
  bool haveJPEG_ = false;
  int cursorX_ = 0, cursorY_ = 0;
  std::optional<base::Error> err_;
  std::mutex wmu_;
  std::jthread reader_;
};

// Starts a viewer on the stream (Client's constructor).
inline std::shared_ptr<Client> NewClient(base::StreamPtr rw) {
  return std::make_shared<Client>(std::move(rw));
}

}  // namespace vantrel::screen
