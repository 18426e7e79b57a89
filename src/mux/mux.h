// Stream multiplexer: many named, flow-controlled byte streams over one
// reliable link (in this system the resilient link between a technician and
// a shop).
//
// A Session sits on each end of the link. Either end opens a Stream by naming
// a service; the other end takes it from Accept and dispatches on the name.
// The initiating end opens odd stream ids, the other end even ones. Each
// direction of a stream starts with a 256 KiB window: a writer waits once
// that much is in flight, and the reader grants more with window frames as
// it consumes data (for the fixed window, one per 64 KiB). A receiver may
// grant a larger window as the stream opens (Options.Window); a sender
// never assumes more than it was granted. Pings measure the round-trip time.
//
// A session ends once: by Close, by an error or end of the link, or by a
// protocol violation of the peer; every stream then ends with ErrClosed
// (data already received can still be read). The reading task never writes
// on the link: what it must send goes through a control queue written by a
// task of its own, so a slow link never stalls frame handling.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/stream.h"

namespace vantrel::mux {

// "mux: closed": what every operation returns once the session (or the
// stream) has ended. Recognised through wrapping with base::Is.
extern const base::Error ErrClosed;

inline constexpr size_t kMaxPayload = 32768;        // largest frame payload
inline constexpr size_t kHeaderSize = 9;            // type, stream id, length
inline constexpr std::int64_t kWindow = 262144;     // per-stream, per-direction
inline constexpr std::int64_t kWindowStep = 65536;  // consumed bytes per window frame
inline constexpr size_t kMaxServiceName = 64;
inline constexpr size_t kAcceptQueue = 16;

enum FrameType : std::uint8_t {
  kOpen = 1,
  kData = 2,
  kClose = 3,
  kWindowUpdate = 4,
  kReset = 5,
  kPing = 6,
  kPong = 7,
};

// One frame encoded whole: type, id and length big-endian, then the payload.
base::Bytes EncodeFrame(std::uint8_t type, std::uint32_t id, base::ByteSpan payload);

// The largest data payload sent by default: with its 9-byte head a data
// frame then fills one 32 KiB chunk of the resilient link and is never cut
// in two. A peer accepts any payload up to kMaxPayload.
inline constexpr size_t kDefaultDataPayload = 32759;
// The receive window of a stream by default; see Options.Window.
inline constexpr std::int64_t kDefaultWindow = 4 << 20;

struct Options {
  // How long Ping waits for its pong (5 s when zero or less).
  base::Duration PingTimeout{};
  // The receive window this end gives each stream. Every peer starts a
  // stream with kWindow of credit; this end grants the rest with one window
  // frame as the stream opens and then accepts that much unread data.
  // kDefaultWindow when zero or less; kWindow (or less) grants nothing more,
  // as a peer with the fixed window does.
  std::int64_t Window = 0;
  // The largest data payload this end sends: kDefaultDataPayload when zero,
  // at most kMaxPayload.
  size_t MaxDataPayload = 0;
  // The connection below buffers what is written and drains it on its own,
  // so that a write on it never waits for this session's reader (the
  // resilient link: its writes wait at most for the peer's
  // acknowledgements, which its own reader takes). The reading task then
  // answers pings itself rather than through the control task, one
  // wake-up less per ping. Over a plain stream it stays false: two readers
  // each writing into a full stream would wait for each other.
  bool BufferedConn = false;
};

class Session;

class Stream final : public base::Stream {
 public:
  ~Stream() override;
  // Blocks until data, the peer's half-close (base::ErrEOF) or an error: a
  // reset by the peer ("mux: stream <service>: <reason>") or ErrClosed.
  base::Result<size_t> Read(base::MutableByteSpan buf) override;
  // Writes all of buf in frames of at most 32 KiB, waiting for window
  // credit; ErrClosed after CloseWrite, Close or the end of the session.
  base::Result<size_t> Write(base::ByteSpan buf) override;
  // Aborts the stream unless both sides already finished writing (see the
  // .cc for which frame goes out). Later calls do nothing.
  base::Status Close() override;
  bool HasCloseWrite() const override { return true; }
  // Half-close: the peer reads end of stream after what was written.
  base::Status CloseWrite() override;

  const std::string& Service() const { return service_; }
  std::uint32_t ID() const { return id_; }

 private:
  friend class Session;
  struct Private {};

 public:
  Stream(Private, std::shared_ptr<Session> sess, std::uint32_t id, std::string service);

 private:
  std::shared_ptr<Session> sess_;
  std::uint32_t id_;
  std::string service_;
  struct State;
  std::unique_ptr<State> st_;
};

using StreamPtr = std::shared_ptr<Stream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the reading and control tasks on conn. `initiator` opens odd ids.
  // The session owns conn and closes it when it ends. Never fails: when its
  // tasks cannot be started the session ends at once with that error.
  static std::shared_ptr<Session> New(base::StreamPtr conn, bool initiator, Options opts = {});

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream of `service` (1 to 64 bytes). The stream is usable at
  // once: data may follow the open frame without waiting for the peer.
  base::Result<StreamPtr> Open(std::string_view service);
  // The next stream opened by the peer; ErrClosed once the session ended.
  base::Result<StreamPtr> Accept();
  // Round-trip time of one ping; "mux: ping timed out" after the ping
  // time-out, ErrClosed when the session ends meanwhile.
  base::Result<base::Duration> Ping();

  // Ends the session without an error and waits for its tasks. Idempotent.
  void Close();
  // Why the session ended: success while it runs and after a plain Close,
  // base::ErrEOF when the link ended cleanly, otherwise the error.
  base::Status Err() const;
  // Raised once the session has ended.
  base::Signal& Done();
  bool Initiator() const { return initiator_; }

 private:
  friend class Stream;
  struct Private {};

 public:
  Session(Private, base::StreamPtr conn, bool initiator, Options opts);

 private:
  struct Impl;

  void start();
  void readLoop();
  void ctrlLoop();
  base::Status handle(std::uint8_t type, std::uint32_t id, base::ByteSpan payload);
  // A stream of this session, with the receive window it grants.
  StreamPtr newStream(std::uint32_t id, std::string service);
  void fail(std::optional<base::Error> err);
  base::Status writeFrame(std::uint8_t type, std::uint32_t id, base::ByteSpan payload);
  base::Status writeRaw(const base::Bytes& frame);
  void queueCtrl(std::uint8_t type, std::uint32_t id, base::ByteSpan payload);
  void unregister(std::uint32_t id, const Stream* s);

  base::StreamPtr conn_;
  bool initiator_;
  Options opts_;
  std::unique_ptr<Impl> impl_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace vantrel::mux
