// The pass-thru library's one connection per process: the shared state,
// the request buffer, the call procedure (one request in flight, waiting
// for its reply), the reader thread that takes replies and queues received
// messages, the teardown and the last error text. The exported functions
// (exports.cc) build their requests with these pieces.
//
// Lock order: the open lock (PassThruOpen and PassThruClose, one at a time)
// before the call lock before the state lock; the error lock is taken alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "j2534wire/wire.h"
#include "platform.h"
#include "vantrel_j2534.h"

static_assert(sizeof(PASSTHRU_MSG) == 4152, "PASSTHRU_MSG is six u32 fields and 4128 data bytes");
static_assert(J2534_MAX_DATA == vantrel::j2534wire::kMaxMsgData, "a Msg carries what PASSTHRU_MSG holds");

namespace vantrel::j2534dll {

// The J2534 RPC wire format this library speaks.
namespace wire = ::vantrel::j2534wire;

inline constexpr std::uint32_t kMaxQueued = 8192;
inline constexpr int kSlots = 16;

struct Slot {
  bool inUse = false;
  std::uint32_t channel = 0;
  std::deque<PASSTHRU_MSG> queue;
  bool clearPending = false;
  std::uint32_t clearID = 0;
  bool overflow = false;

  void Reset() {
    inUse = false;
    channel = 0;
    std::deque<PASSTHRU_MSG>().swap(queue);
    clearPending = false;
    clearID = 0;
    overflow = false;
  }
};

// How long the library waits for the desktop program, in milliseconds. The
// library itself always uses the values below; the library's own tests
// build the transport with small ones.
struct Limits {
  std::uint32_t helloMs = 10000;        // the hello reply
  std::uint32_t openMs = 30000;         // the remote open
  std::uint32_t callMs = 30000;         // any other request but the next two
  std::uint32_t closeMs = 10000;        // the remote close
  std::uint32_t writeMarginMs = 30000;  // a write: its own Timeout and this,
  std::uint32_t writeCapMs = 90000;     // but never more than this
};

// How long a write with the application's timeout waits for its reply.
std::uint32_t WriteWaitMs(const Limits& l, std::uint32_t timeout);

// The process-wide state; made on first use and never freed, so that
// nothing runs when the library is unloaded.
struct State {
  explicit State(const Limits& l) : limits(l) {}
  const Limits limits;
  os::Mutex openLock VANTREL_ACQUIRED_BEFORE(callLock);  // PassThruOpen and PassThruClose, one at a time
  os::Mutex callLock VANTREL_ACQUIRED_BEFORE(mu);        // one call in flight
  os::Mutex mu;                                          // the state lock: everything from connected to slots
  os::CondVar cv;
  bool connected VANTREL_GUARDED_BY(mu) = false;
  bool readerEnded VANTREL_GUARDED_BY(mu) = false;
  // Read under the state lock; the socket itself is used without it (the
  // caller under the call lock, the reader on its own), and freed only
  // under both.
  os::Socket* socket VANTREL_GUARDED_BY(mu) = nullptr;
  os::Thread reader VANTREL_GUARDED_BY(openLock);
  std::uint32_t deviceID VANTREL_GUARDED_BY(mu) = 0;
  std::uint32_t counter VANTREL_GUARDED_BY(mu) = 0;
  std::uint32_t awaited VANTREL_GUARDED_BY(mu) = 0;
  bool replyReady VANTREL_GUARDED_BY(mu) = false;
  std::vector<std::uint8_t> reply VANTREL_GUARDED_BY(mu);
  Slot slots[kSlots] VANTREL_GUARDED_BY(mu);
  bool netStarted VANTREL_GUARDED_BY(mu) = false;

  os::Mutex errLock;  // taken alone
  char lastError[80] VANTREL_GUARDED_BY(errLock) = {};

  // The slot in use for channel, or nullptr.
  Slot* Find(std::uint32_t channel) VANTREL_REQUIRES(mu);
};

// The one state of the process (state.cc: with the library's own limits).
State& St();

// Stores the last error text, cut to 79 bytes.
void SetLastError(std::string_view text) VANTREL_EXCLUDES(St().errLock);
void CopyLastError(char* out) VANTREL_EXCLUDES(St().errLock);

// A request payload under construction: the wire's writer, limited to the
// largest payload a frame carries (beyond it, it overflows and ignores every
// later append).
class Request : public wire::Writer {
 public:
  Request() : wire::Writer(wire::kMaxPayload) { Reserve(256); }
};

// A PASSTHRU_MSG as a Msg; DataSize above 4128 overflows the request.
void PutMsg(wire::Writer& w, const PASSTHRU_MSG& m);
// An OptMsg: absent when m is null.
void PutOptMsg(wire::Writer& w, const PASSTHRU_MSG* m);
// Decodes a Msg into *m (zeroed first); false (the reader failed) on a
// shortfall or a data length above 4128.
bool TakeMsg(wire::Reader& r, PASSTHRU_MSG* m);

// What a call brought back. fields reads what follows the reply head; it
// points into payload, so a CallResult is not copied.
struct CallResult {
  std::int32_t status = 0;
  bool replied = false;     // a reply with a whole reply head arrived
  bool unanswered = false;  // the link is up and no reply came within the wait
  std::vector<std::uint8_t> payload;
  wire::Reader fields;
  CallResult() = default;
  CallResult(const CallResult&) = delete;
  CallResult& operator=(const CallResult&) = delete;
};

// Runs under the state lock with the request id, before the request is sent.
using Hook = void (*)(State& st, std::uint32_t id, void* arg);

// Sends one request (a call of frame type `type`) and waits at most
// timeoutMs for its reply.
void Call(State& st, std::uint8_t type, const Request* req, std::uint32_t timeoutMs, CallResult* out,
          Hook hook = nullptr, void* hookArg = nullptr) VANTREL_EXCLUDES(st.callLock, st.mu);

// Returns once by has passed (by every clock); the state lock is free while
// it waits.
void WaitOut(State& st, const os::Deadline& by) VANTREL_EXCLUDES(st.mu);

// Ends the connection: shuts the socket, waits for the reader, frees the
// socket and empties every slot. Under the open lock.
void Teardown(State& st) VANTREL_REQUIRES(st.openLock) VANTREL_EXCLUDES(st.callLock, st.mu);

// PassThruOpen, whole.
std::int32_t Open(State& st, std::uint32_t* pDeviceID) VANTREL_EXCLUDES(st.openLock, st.callLock, st.mu);

}  // namespace vantrel::j2534dll
