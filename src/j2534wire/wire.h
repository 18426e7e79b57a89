// The J2534 RPC wire format, written once: the frame layout, the frame types,
// the protocol version and the port, the limits of the fields, and the codec
// of the fields (big-endian numbers, texts and byte strings, the message
// record, configuration pairs). Both ends use it: the pass-thru library
// (j2534-dll, the client) and the J2534 RPC server (src/j2534rpc, whose
// Enc/Dec and frame functions are built on it).
//
// The pass-thru library links nothing of ours and, on Windows, carries the
// C++ runtime inside: so this header stands alone. It includes only standard
// headers the library already uses, needs no exceptions of its own (a
// vector's bad_alloc is the only thing that can be thrown here), and
// reports failures as flags the caller looks at.
//
// The layout:
//   frame    u32 length (5 + payload size), u8 type, u32 id, the payload.
//   Str      u16 count, then that many bytes of text.
//   Blob     u32 count, then that many bytes.
//   Params   u32 count, then count pairs of u32 ID and u32 value.
//   Msg      u32 ProtocolID, RxStatus, TxFlags, Timestamp, ExtraDataIndex,
//            u32 data size (at most 4128), then the data.
//   OptMsg   u8 0 (absent), or u8 1 and a Msg.
//   Msgs     u32 count, then the messages.
// Every number is unsigned and big-endian. A call's payload begins with the
// IDs it names; every reply's payload begins with its head (u32 status, Str
// text; status 0 is success), then the call's results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantrel::j2534wire {

// ---------------------------------------------------------------------------
// Frames.

inline constexpr std::uint32_t kHeaderSize = 9;      // length, type, id
inline constexpr std::uint32_t kMinFrameLength = 5;  // type and id: an empty payload
inline constexpr std::uint32_t kMaxFrameLength = 0x200000;
// The largest payload a frame carries.
inline constexpr std::uint32_t kMaxPayload = kMaxFrameLength - kMinFrameLength;

// The protocol version of the hello frame.
inline constexpr std::uint32_t kVersion = 1;

// The loopback port (127.0.0.1) the desktop program listens on for the
// pass-thru library, which always dials it.
inline constexpr std::uint16_t kDefaultPort = 27534;

// Frame types. The client's calls are below 0x40, each named after the
// J2534 function it carries; the reply to a call has the call's type with
// kReplyBit set (0x80 to 0xBF) and the call's id. The server's pushes, sent
// unasked, are 0xC0 and above.
inline constexpr std::uint8_t kHello = 0x01;  // the client's first frame: u32 version, key (u16 count, whole)
inline constexpr std::uint8_t kOpen = 0x02;
inline constexpr std::uint8_t kClose = 0x03;
inline constexpr std::uint8_t kConnect = 0x04;
inline constexpr std::uint8_t kDisconnect = 0x05;
inline constexpr std::uint8_t kWriteMsgs = 0x06;
inline constexpr std::uint8_t kStartPeriodicMsg = 0x07;
inline constexpr std::uint8_t kStopPeriodicMsg = 0x08;
inline constexpr std::uint8_t kStartMsgFilter = 0x09;
inline constexpr std::uint8_t kStopMsgFilter = 0x0A;
inline constexpr std::uint8_t kSetProgrammingVoltage = 0x0B;
inline constexpr std::uint8_t kReadVersion = 0x0C;
inline constexpr std::uint8_t kIoctl = 0x0D;
inline constexpr std::uint8_t kReplyBit = 0x80;
inline constexpr std::uint8_t kHelloReply = kHello | kReplyBit;  // u32 status, Str text
inline constexpr std::uint8_t kRxMsgs = 0xC0;                    // push; id: the channel; Msgs
inline constexpr std::uint8_t kBattery = 0xC1;                   // push; id 0; u32 millivolts
// The two top bits of a type tell its kind: a call, a reply, a push.
inline constexpr std::uint8_t kKindMask = 0xC0;

// The type of the reply to a call of type `call`.
constexpr std::uint8_t ReplyTo(std::uint8_t call) { return static_cast<std::uint8_t>(call | kReplyBit); }
// Whether a frame of this type answers a call (0x80 to 0xBF).
constexpr bool IsReply(std::uint8_t type) { return (type & kKindMask) == kReplyBit; }

// ---------------------------------------------------------------------------
// Limits of the fields.

inline constexpr std::uint32_t kMaxText = 79;       // error, name and version texts (Str)
inline constexpr std::uint32_t kMaxKey = 0xFFFF;    // the hello's key, written whole
inline constexpr std::uint32_t kMaxParams = 1024;   // Params count
inline constexpr std::uint32_t kMaxBlob = 4096;     // ioctl input bytes
inline constexpr std::uint32_t kMaxMsgs = 4096;     // messages of a write or a received-messages frame
inline constexpr std::uint32_t kMaxMsgData = 4128;  // a Msg's data (PASSTHRU_MSG's Data array)
inline constexpr std::uint32_t kMsgHeadSize = 24;   // a Msg's six numbers

// ---------------------------------------------------------------------------
// Big-endian numbers.

inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// ---------------------------------------------------------------------------
// Frame headers and whole frames.

// Whether a frame's length field is one a frame can have.
constexpr bool LengthOk(std::uint32_t length) {
  return length >= kMinFrameLength && length <= kMaxFrameLength;
}

// Writes the kHeaderSize header bytes of a frame at h. payloadSize is at
// most kMaxPayload.
inline void PutHeader(std::uint8_t* h, std::uint8_t type, std::uint32_t id, std::size_t payloadSize) {
  PutU32(h, static_cast<std::uint32_t>(kMinFrameLength + payloadSize));
  h[4] = type;
  PutU32(h + 5, id);
}

struct Frame {
  std::uint8_t Type = 0;
  std::uint32_t ID = 0;
  std::vector<std::uint8_t> Payload;

  // The wire form: the header and the payload.
  std::vector<std::uint8_t> Bytes() const {
    std::vector<std::uint8_t> out(kHeaderSize + Payload.size());
    PutHeader(out.data(), Type, ID, Payload.size());
    for (std::size_t i = 0; i < Payload.size(); ++i) out[kHeaderSize + i] = Payload[i];
    return out;
  }
};

enum class FrameRead {
  kOk,
  kFailed,     // a read failed (the reader says why)
  kBadLength,  // the length field is out of range; nothing after it was read
};

// Reads one frame into f with read(p, n), which fills exactly n bytes or
// returns false. The length field read is left in *length when given (also
// when it is out of range). f.Payload keeps its capacity from frame to frame.
template <typename ReadExactly>
FrameRead ReadFrame(ReadExactly&& read, Frame& f, std::uint32_t* length = nullptr) {
  std::uint8_t h[kHeaderSize];
  if (!read(h, 4)) return FrameRead::kFailed;
  std::uint32_t len = GetU32(h);
  if (length) *length = len;
  if (!LengthOk(len)) return FrameRead::kBadLength;
  if (!read(h + 4, kHeaderSize - 4)) return FrameRead::kFailed;
  f.Type = h[4];
  f.ID = GetU32(h + 5);
  f.Payload.resize(len - kMinFrameLength);
  if (!f.Payload.empty() && !read(f.Payload.data(), f.Payload.size())) return FrameRead::kFailed;
  return FrameRead::kOk;
}

// ---------------------------------------------------------------------------
// Payload fields.

// A Msg's numbers, in wire order but for DataSize, which the wire puts last.
struct MsgHead {
  std::uint32_t ProtocolID = 0;
  std::uint32_t RxStatus = 0;
  std::uint32_t TxFlags = 0;
  std::uint32_t Timestamp = 0;
  std::uint32_t ExtraDataIndex = 0;
  std::uint32_t DataSize = 0;
};

// Appends fields to a payload. With a limit (a request that must fit in a
// frame: kMaxPayload), an append that would go past it overflows the
// writer, which then ignores every later append; so does a Msg whose data
// is longer than kMaxMsgData. The caller looks at Overflowed() once.
class Writer {
 public:
  static constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

  Writer() = default;
  explicit Writer(std::size_t limit) : limit_(limit) {}

  Writer& Reserve(std::size_t n) {
    b_.reserve(n < limit_ ? n : limit_);
    return *this;
  }

  Writer& Raw(const std::uint8_t* p, std::size_t n) {
    if (n == 0 || !room(n)) return *this;
    b_.insert(b_.end(), p, p + n);
    return *this;
  }
  Writer& U8(std::uint8_t v) { return Raw(&v, 1); }
  Writer& U16(std::uint16_t v) {
    std::uint8_t b[2];
    PutU16(b, v);
    return Raw(b, 2);
  }
  Writer& U32(std::uint32_t v) {
    std::uint8_t b[4];
    PutU32(b, v);
    return Raw(b, 4);
  }
  // A Str, cut after its kMaxText-th byte.
  Writer& Str(std::string_view s) { return StrWhole(s.substr(0, s.size() < kMaxText ? s.size() : kMaxText)); }
  // A Str as it is, up to kMaxKey bytes: the hello's key.
  Writer& StrWhole(std::string_view s) {
    std::size_t n = s.size() < kMaxKey ? s.size() : kMaxKey;
    U16(static_cast<std::uint16_t>(n));
    return Raw(reinterpret_cast<const std::uint8_t*>(s.data()), n);
  }
  Writer& Blob(const std::uint8_t* p, std::uint32_t n) {
    U32(n);
    return Raw(p, n);
  }
  // One pair of Params (after their u32 count).
  Writer& Param(std::uint32_t id, std::uint32_t value) { return U32(id).U32(value); }
  // A Msg with h.DataSize bytes of data; above kMaxMsgData it overflows.
  Writer& Msg(const MsgHead& h, const std::uint8_t* data) {
    if (h.DataSize > kMaxMsgData) {
      overflow_ = true;
      return *this;
    }
    U32(h.ProtocolID).U32(h.RxStatus).U32(h.TxFlags).U32(h.Timestamp).U32(h.ExtraDataIndex).U32(h.DataSize);
    return Raw(data, h.DataSize);
  }
  // An OptMsg: absent when h is null.
  Writer& OptMsg(const MsgHead* h, const std::uint8_t* data) {
    if (!h) return U8(0);
    U8(1);
    return Msg(*h, data);
  }
  // A reply's head.
  Writer& ReplyHead(std::uint32_t status, std::string_view text) { return U32(status).Str(text); }

  bool Overflowed() const { return overflow_; }
  const std::vector<std::uint8_t>& Bytes() const& { return b_; }
  std::vector<std::uint8_t> Bytes() && { return static_cast<std::vector<std::uint8_t>&&>(b_); }

 private:
  bool room(std::size_t n) {
    if (overflow_) return false;
    if (n > limit_ - b_.size()) {
      overflow_ = true;
      return false;
    }
    return true;
  }

  std::vector<std::uint8_t> b_;
  std::size_t limit_ = kNoLimit;
  bool overflow_ = false;
};

// Why a Reader stopped.
enum class ReadError : std::uint8_t {
  kNone,
  kShort,          // a field runs past the end of the payload
  kBlobTooLong,    // a Blob longer than its reader allows
  kMsgTooLong,     // a Msg with more than kMaxMsgData bytes of data
  kTooManyParams,  // a Params count above kMaxParams
  kTooManyMsgs,    // a Msgs count above its reader's limit
};

constexpr const char* ErrorText(ReadError e) {
  switch (e) {
    case ReadError::kNone:
      return "no error";
    case ReadError::kShort:
      return "short payload";
    case ReadError::kBlobTooLong:
      return "blob too long";
    case ReadError::kMsgTooLong:
      return "message too long";
    case ReadError::kTooManyParams:
      return "too many params";
    case ReadError::kTooManyMsgs:
      return "too many messages";
  }
  return "unknown error";
}

// Reads fields from the start of a payload it does not own. The first
// failure is kept; after it every read gives zeros (empty texts, null data)
// and the failure stays as it was, so a caller may read all fields and look
// at Ok() once. Bytes after the last field read are left alone.
class Reader {
 public:
  Reader() = default;
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}

  // n bytes, or null (kShort) when fewer remain.
  const std::uint8_t* Take(std::size_t n) {
    if (!need(n)) return nullptr;
    const std::uint8_t* p = p_ + pos_;
    pos_ += n;
    return p;
  }
  std::uint8_t U8() {
    const std::uint8_t* p = Take(1);
    return p ? p[0] : 0;
  }
  std::uint16_t U16() {
    const std::uint8_t* p = Take(2);
    return p ? GetU16(p) : 0;
  }
  std::uint32_t U32() {
    const std::uint8_t* p = Take(4);
    return p ? GetU32(p) : 0;
  }
  // A Str, pointing into the payload.
  std::string_view Str() {
    std::uint16_t n = U16();
    const std::uint8_t* p = Take(n);
    return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
  }
  // A Blob of at most max bytes (more: kBlobTooLong).
  bool Blob(std::uint32_t max, const std::uint8_t** data, std::uint32_t* size) {
    *data = nullptr;
    *size = 0;
    std::uint32_t n = U32();
    if (!Ok()) return false;
    if (n > max) return fail(ReadError::kBlobTooLong);
    const std::uint8_t* p = Take(n);
    if (!p) return false;
    *data = p;
    *size = n;
    return true;
  }
  // A Msg: its numbers into *h and its data (h->DataSize bytes, pointing
  // into the payload) into *data. false, with *h zeroed, when it fails.
  bool Msg(MsgHead* h, const std::uint8_t** data) {
    *data = nullptr;
    h->ProtocolID = U32();
    h->RxStatus = U32();
    h->TxFlags = U32();
    h->Timestamp = U32();
    h->ExtraDataIndex = U32();
    h->DataSize = U32();
    const std::uint8_t* p = nullptr;
    if (Ok() && h->DataSize > kMaxMsgData) {
      fail(ReadError::kMsgTooLong);
    } else if (Ok()) {
      p = Take(h->DataSize);
    }
    if (!Ok()) {
      *h = MsgHead{};
      return false;
    }
    *data = p;
    return true;
  }
  // A Params count: above kMaxParams kTooManyParams, and kShort unless its
  // pairs are all there; 0 when it fails. The pairs follow (U32, U32).
  std::uint32_t ParamCount() {
    std::uint32_t n = U32();
    if (!Ok()) return 0;
    if (n > kMaxParams) {
      fail(ReadError::kTooManyParams);
      return 0;
    }
    return need(std::size_t{n} * 8) ? n : 0;
  }
  // A Msgs count of at most max (more: kTooManyMsgs); 0 when it fails. The
  // messages follow.
  std::uint32_t MsgCount(std::uint32_t max) {
    std::uint32_t n = U32();
    if (!Ok()) return 0;
    if (n > max) {
      fail(ReadError::kTooManyMsgs);
      return 0;
    }
    return n;
  }

  std::size_t Left() const { return n_ - pos_; }
  bool Ok() const { return err_ == ReadError::kNone; }
  ReadError Error() const { return err_; }

 private:
  bool need(std::size_t n) {
    if (!Ok()) return false;
    if (n > n_ - pos_) return fail(ReadError::kShort);
    return true;
  }
  bool fail(ReadError e) {
    if (Ok()) err_ = e;
    return false;
  }

  const std::uint8_t* p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t pos_ = 0;
  ReadError err_ = ReadError::kNone;
};

}  // namespace vantrel::j2534wire
