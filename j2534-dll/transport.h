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

#include "platform.h"
#include "vantrel_j2534.h"

static_assert(sizeof(PASSTHRU_MSG) == 4152, "PASSTHRU_MSG is six u32 fields and 4128 data bytes");

namespace vantrel::j2534dll {

// Wire constants of the J2534 RPC frames this library speaks.
inline constexpr std::uint32_t kMinFrameLength = 5;
inline constexpr std::uint32_t kMaxFrameLength = 0x200000;
// The largest payload a frame can carry.
inline constexpr std::size_t kMaxPayload = kMaxFrameLength - 5;
inline constexpr std::uint8_t kHello = 0x01;
inline constexpr std::uint8_t kHelloReply = 0x81;
inline constexpr std::uint8_t kRxMsgs = 0xC0;
inline constexpr std::uint16_t kPort = 27534;
inline constexpr std::size_t kMaxText = 79;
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

// The process-wide state; made on first use and never freed, so that
// nothing runs when the library is unloaded.
struct State {
  os::Mutex openLock;
  os::Mutex callLock;
  os::Mutex mu;  // the state lock: everything from connected to slots
  os::CondVar cv;
  bool connected = false;
  bool readerEnded = false;
  os::Socket* socket = nullptr;
  os::Thread reader;
  std::uint32_t deviceID = 0;
  std::uint32_t counter = 0;
  std::uint32_t awaited = 0;
  bool replyReady = false;
  std::vector<std::uint8_t> reply;
  Slot slots[kSlots];
  bool netStarted = false;

  os::Mutex errLock;
  char lastError[80] = {};

  // The slot in use for channel, or nullptr.
  Slot* Find(std::uint32_t channel);
};

State& St();

// Stores the last error text, cut to 79 bytes.
void SetLastError(std::string_view text);
void CopyLastError(char* out);

// A request payload under construction. Beyond the largest payload a frame
// carries, or failing memory, it overflows and ignores every later append.
class ReqBuf {
 public:
  ReqBuf() { b_.reserve(256); }
  ReqBuf& U8(std::uint8_t v);
  ReqBuf& U32(std::uint32_t v);
  ReqBuf& Bytes(const std::uint8_t* p, std::size_t n);
  // u32 count and the bytes.
  ReqBuf& Blob(const std::uint8_t* p, std::uint32_t n);
  // A PASSTHRU_MSG as a Msg; DataSize above 4128 overflows.
  ReqBuf& Msg(const PASSTHRU_MSG& m);
  // 1 and the Msg, or 0 when m is null.
  ReqBuf& OptMsg(const PASSTHRU_MSG* m);
  bool Overflowed() const { return overflow_; }
  const std::vector<std::uint8_t>& Data() const { return b_; }

 private:
  bool room(std::size_t n);
  std::vector<std::uint8_t> b_;
  bool overflow_ = false;
};

// Reads reply fields; a read past the end marks it damaged and gives zeros.
class Cursor {
 public:
  Cursor() = default;
  Cursor(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  std::uint16_t U16();
  std::uint32_t U32();
  // A Str; empty and damaged when it runs past the end.
  std::string Str();
  // n raw bytes, or nullptr (damaged) when fewer remain.
  const std::uint8_t* Take(std::size_t n);
  // Decodes a Msg into *m (zeroed first); false (damaged) on a shortfall or
  // a data length above 4128.
  bool Msg(PASSTHRU_MSG* m);
  std::size_t Left() const { return n_ - pos_; }
  bool Damaged() const { return damaged_; }

 private:
  const std::uint8_t* p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t pos_ = 0;
  bool damaged_ = false;
};

// What a call brought back. fields reads what follows the reply head; it
// points into payload, so a CallResult is not copied.
struct CallResult {
  std::int32_t status = 0;
  bool replied = false;  // a reply with a whole reply head arrived
  std::vector<std::uint8_t> payload;
  Cursor fields;
  CallResult() = default;
  CallResult(const CallResult&) = delete;
  CallResult& operator=(const CallResult&) = delete;
};

// Runs under the state lock with the request id, before the request is sent.
using Hook = void (*)(std::uint32_t id, void* arg);

// Sends one request and waits at most timeoutMs for its reply.
void Call(std::uint8_t type, const ReqBuf* req, std::uint32_t timeoutMs, CallResult* out, Hook hook = nullptr,
          void* hookArg = nullptr);

// Ends the connection: shuts the socket, waits for the reader, frees the
// socket and empties every slot.
void Teardown();

// PassThruOpen, whole.
std::int32_t Open(std::uint32_t* pDeviceID);

}  // namespace vantrel::j2534dll
