// The relay service: pairs one 'I' and one 'R' connection per room and from
// then on forwards the bytes of each to the other, unchanged.
//
// Two kinds of room share one name space: raw TCP rooms (the client sends
// the "VRX1" hello and gets one answer byte, 'K' when paired or 'X' when its
// role is taken) and WebSocket rooms at /room/<name>?role=I|R (a taken role
// is refused with HTTP 409; when paired the client gets the text message
// {"type":"ready"}, then binary messages carry the bytes). A connection
// waiting for its peer is closed after `wait_timeout`.
//
// The relay is also the tests' fault injector: it can drop every pair a
// fixed or random time after pairing, delay every byte, and cap the rate.
// Each direction of a pair holds at most `buffer` bytes (plus one read).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::relaysrv {

using namespace std::chrono_literals;

struct Options {
  std::string tcp_addr;  // "host:port" for raw TCP rooms; empty: none
  std::string ws_addr;   // "host:port" for WebSocket rooms; empty: none
  // Drop each pair this long after it was paired (zero: never) ...
  base::Duration drop_every{0};
  // ... or after a random time between these two (used when drop_max > 0).
  base::Duration drop_min{0}, drop_max{0};
  base::Duration delay{0};             // added to every byte, each way
  std::uint64_t rate = 0;              // bytes per second, each way; 0: no cap
  base::Duration wait_timeout = 65s;   // a half-open room is closed after it
  base::Duration hello_timeout = 10s;  // for the hello or the upgrade request
  // A paired connection that has sent nothing for this long, or has ended
  // its side, gives its role to a new connection for it (see Claim).
  base::Duration replace_after = 5s;
  size_t buffer = 256 * 1024;  // per direction of a pair
  size_t loops = 0;            // event loops (threads); 0: one per core (Windows: always one)
};

struct Stats {
  std::uint64_t pairs = 0;      // rooms paired
  std::uint64_t drops = 0;      // pairs dropped on purpose
  std::uint64_t refused = 0;    // joins refused (role taken, bad hello)
  std::uint64_t replaced = 0;   // silent paired connections a new one for their role replaced
  std::uint64_t expired = 0;    // half-open rooms closed after the wait
  std::uint64_t open = 0;       // connections open now
  std::uint64_t held = 0;       // bytes read and not yet written to the peer, now
  std::uint64_t held_back = 0;  // connections not read now, their direction full
  std::uint64_t held_peak = 0;  // the most `held` ever was
};

class Server {
 public:
  // Binds the listeners and starts serving on threads of its own.
  static base::Result<std::unique_ptr<Server>> Start(const Options& opts);
  virtual ~Server();
  // The bound "host:port" of each listener (empty when not served).
  virtual std::string TcpAddr() const = 0;
  virtual std::string WsAddr() const = 0;
  virtual Stats GetStats() const = 0;
  // Closes the listeners and every connection; waits for the thread.
  virtual void Stop() = 0;
};

}  // namespace vantrel::relaysrv
