// The assembled link between a technician and a shop: relay redials with
// the secure channel pinned to the peer's key, the resilient link over
// them, the stream multiplexer over that, and the keep-alive pings. The
// shop session, the technician connection and vantrel-link all build it
// here, so that the two ends always agree.
//
// The technician's side (role 'I') initiates the handshake and opens the
// streams; the shop's side (role 'R') responds and accepts them. Relay
// drops never show: the resilient link redials and resends. A ping goes
// over the mux at once and then every PingInterval (2 s); the link gives
// up once GiveUpAfter (60 s) has passed since the last answered ping (or
// since it was made) and a ping has failed.
//
// A Link ends once: by Close, by the end of the creator's context, by
// giving up (ErrNoAnswer), or when the multiplexed link fails for good (a
// protocol violation of the peer). Ending closes the mux session (every
// stream then fails with mux::ErrClosed) and the resilient link, then
// raises Done. Its one task (the pinger) is a std::jthread owned by the
// Link and joined by Close; nothing of the link runs after Close returns.
// No operation throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/mutex.h"
#include "base/stream.h"
#include "mux/mux.h"
#include "resilient/resilient.h"

namespace vantrel::link {

// "link: no answer": GiveUpAfter passed without an answered ping.
// Recognised with base::Is.
extern const base::Error ErrNoAnswer;

struct Config {
  char Role = 0;           // 'I' (technician: initiates, opens streams) or 'R' (shop)
  std::string RelayAddr;   // "host:port" for raw TCP rooms, a ws:// or wss:// URL
  std::string Room;        // named by the portal; 1 to 64 bytes
  base::Bytes PrivateKey;  // this computer's identity key
  base::Bytes PeerKey;     // the peer's public key, pinned for every handshake

  // Optional.
  // Obtains the links instead of the relay redialer (tests; other ways of
  // meeting the peer). RelayAddr and the keys are then not used.
  resilient::Redialer Redial;
  // Called with the error of each failed redial (not those ended by the
  // link's own end), from the link's redial task: short, no call back into
  // the Link.
  std::function<void(const base::Error&)> OnRedialError;
  // Called with the round-trip time of each answered ping, from the pinger:
  // short, and never Close.
  std::function<void(base::Duration)> OnPing;
  base::Duration PingInterval{};  // 2 s between pings
  base::Duration GiveUpAfter{};   // 60 s without an answered ping ends the link
  base::Duration PingTimeout{};   // 5 s: how long one ping waits for its answer
};

class Link {
 public:
  // Checks the configuration ("link: role must be I or R", "link: room must
  // be 1..64 bytes", "link: relay address is required") and starts the
  // link; the first relay link is dialled in the background. Fails without
  // leaving anything running when a task cannot be started.
  static base::Result<std::unique_ptr<Link>> New(const base::ContextPtr& ctx, Config cfg);

  // Close.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Opens a mux stream of `service`; usable at once, even before the first
  // relay link is up (the data waits in the resilient link).
  base::Result<mux::StreamPtr> Open(std::string_view service);
  // The next stream the peer opened; mux::ErrClosed once the link ended.
  base::Result<mux::StreamPtr> Accept();

  // Round-trip time of the last answered ping (zero before the first) and
  // when it was answered (a default TimePoint before the first).
  std::pair<base::Duration, base::TimePoint> LastPing() const VANTREL_EXCLUDES(mu_);
  // The resilient link's drop count and the time of the last drop.
  std::pair<std::uint64_t, base::TimePoint> Drops() const;
  // Raised after drops (see resilient::Conn::DropNotice): for one watcher.
  base::Waitable& DropNotice();
  // Raised by the first answered ping (after its OnPing): the peer is there.
  base::Signal& Linked();

  // Raised once the link has ended and everything of it is closed (the
  // pinger may still be finishing; Close waits for it).
  base::Signal& Done();
  // Why the link ended: success while it runs and after a plain Close;
  // ErrNoAnswer; the context's error; or the mux session's error.
  base::Status Err() const VANTREL_EXCLUDES(mu_);

  // Waits until the peer acknowledged everything written and was told of
  // everything received (resilient::Conn::WaitAcknowledged), so that a
  // program can close without losing its last bytes.
  bool WaitAcknowledged(base::Duration timeout);

  // Ends the link without an error (unless it ended before) and waits for
  // its task. Idempotent; not from within OnPing or OnRedialError.
  void Close() VANTREL_EXCLUDES(closeMu_, mu_);

 private:
  struct Private {};

 public:
  Link(Private, Config cfg);

 private:
  void pingLoop(std::stop_token stop) VANTREL_EXCLUDES(mu_);
  void end(base::Status why) VANTREL_EXCLUDES(mu_);

  Config cfg_;
  base::ContextPtr ctx_;
  resilient::ConnPtr conn_;
  mux::SessionPtr sess_;
  base::Signal linked_;
  base::Signal done_;

  mutable base::Mutex mu_;
  bool ended_ VANTREL_GUARDED_BY(mu_) = false;
  base::Status err_ VANTREL_GUARDED_BY(mu_);
  base::Duration rtt_ VANTREL_GUARDED_BY(mu_){};
  base::TimePoint answeredAt_ VANTREL_GUARDED_BY(mu_){};

  base::Mutex closeMu_;  // one Close at a time
  // Started by New before the Link is handed out; Close stops and joins it
  // under closeMu_.
  std::jthread pinger_;
};

}  // namespace vantrel::link
