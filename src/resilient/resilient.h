// The resilient link: one long-lived, ordered, loss-free byte stream between
// two computers that survives any number of drops of the link beneath it.
//
// A Conn gets its links from a redial operation (for the relay: dial, join
// the room, run the secure channel). It numbers every chunk it sends, keeps
// it until the peer acknowledges it, and after each new link resends exactly
// what the peer has not received: both sides open every link with a hello
// that carries the last sequence number they received in order. Heartbeat
// pings keep an idle link showing activity; a link on which nothing arrives
// for the idle time-out is abandoned and redialled.
//
// What is due on a link leaves in writes of whole frames of up to 64 KiB
// (one record of the secure channel each): a caller of Write that finds the
// link free writes it at once, otherwise the link's writing task does; an
// acknowledgement with nothing to carry it waits 1 ms for data to ride along.
//
// Link failures never reach readers or writers: they count as drops and the
// Conn redials at once, then with a growing back-off while redials fail. The
// Conn ends only by Close, by the end of the creator's context, by a
// protocol violation of the peer (ErrProtocol), or when it cannot start
// the tasks that serve a link. No exception leaves it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/stream.h"
#include "resilient/frame.h"

namespace vantrel::resilient {

// "resilient: connection closed": what writers get after a Close (or the
// end of the creator's context). Recognised through wrapping.
extern const base::Error ErrConnClosed;

// Obtains a fresh link; the context ends the attempt.
using Redialer = std::function<base::Result<base::StreamPtr>(const base::ContextPtr&)>;

struct Options {
  Redialer Redial;                  // required
  base::Duration Heartbeat{};       // 5 s: pings and the idle check
  base::Duration IdleTimeout{};     // 15 s without any frame abandons a link
  std::int64_t MaxBuffer = 0;       // 4 MiB of unacknowledged data before writers wait
  base::Duration MaxBackoff{};      // 5 s: longest pause between failed redials
  base::Duration InitialBackoff{};  // 200 ms: first pause after a failed redial
  base::Duration AckDelay{};        // 1 ms: how long an acknowledgement waits for data to ride with
};

class Conn final : public base::Stream, public std::enable_shared_from_this<Conn> {
 public:
  // Fails with "resilient: Options.Redial is required" without Redial.
  // Values of zero or less take their defaults. The first link is dialled in
  // the background; writes are buffered until it is up.
  static base::Result<std::shared_ptr<Conn>> New(const base::ContextPtr& ctx, Options opts);

  ~Conn() override;

  // Blocks until data arrives or the connection ends; data that arrived
  // before the end is still delivered. After Close or the end of the
  // context: base::ErrEOF; after a protocol error: that error.
  base::Result<size_t> Read(base::MutableByteSpan buf) override;
  // Buffers all of buf for delivery (waiting while more than MaxBuffer bytes
  // are unacknowledged); returns when buffered, not when delivered.
  base::Result<size_t> Write(base::ByteSpan buf) override;
  // Ends the connection and waits for its tasks; data not yet acknowledged
  // is dropped. Always succeeds.
  base::Status Close() override;

  // Links that ended other than by a close or a protocol error, and when the
  // last one was lost (a default TimePoint before the first).
  std::pair<std::uint64_t, base::TimePoint> Drops() const;

  // Raised after each drop (several drops before a wait collapse into one;
  // Drops gives the count). For one watcher: a wait takes the notice.
  base::Waitable& DropNotice();

  // Waits until everything written so far has been acknowledged by the
  // peer and the peer has been sent an acknowledgement of everything
  // received; false when the connection ended or the time ran out first.
  // Lets a program that is about to close make sure its last bytes arrived
  // and that the peer is not left resending.
  bool WaitAcknowledged(base::Duration timeout);

 private:
  struct Private {};

 public:
  Conn(Private, Options opts);

 private:
  struct Impl;

  void run();
  base::Status serve(const base::StreamPtr& link);
  base::Status readLoop(FrameReader& frames);
  void writeLoop(const base::StreamPtr& link, base::Signal& stop);
  void heartbeatLoop(const base::StreamPtr& link, base::Signal& stop);
  void fail(std::optional<base::Error> err);

  std::unique_ptr<Impl> impl_;
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace vantrel::resilient
