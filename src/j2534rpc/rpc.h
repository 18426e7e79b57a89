// J2534 RPC: the pass-thru API as framed, big-endian requests and replies
// over any reliable byte stream (loopback TCP from the pass-thru library, the
// "j2534" mux stream, the helper's standard streams).
//
// This header holds the record types, the J2534 error value, the Driver
// interface a server calls, the frame reader and writer, the encoder and the
// decoder. The wire format itself (frame layout and types, field codec) is
// j2534wire/wire.h, which the pass-thru library uses too; the frame
// functions, Enc and Dec here are that codec over base::Stream, our record
// types and base::Error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "j2534rpc/j2534_defs.h"
#include "j2534wire/wire.h"

namespace vantrel::j2534rpc {

namespace rpc = ::vantrel::j2534::rpc;

// One J2534 message. Data.size() is the message's DataSize (0 to 4128).
struct Msg {
  std::uint32_t ProtocolID = 0;
  std::uint32_t RxStatus = 0;
  std::uint32_t TxFlags = 0;
  std::uint32_t Timestamp = 0;
  std::uint32_t ExtraDataIndex = 0;
  std::vector<std::uint8_t> Data;

  friend bool operator==(const Msg&, const Msg&) = default;
};

// One configuration pair of GET_CONFIG / SET_CONFIG.
struct Param {
  std::uint32_t ID = 0;
  std::uint32_t Value = 0;

  friend bool operator==(const Param&, const Param&) = default;
};

// The input of an ioctl; which members are filled depends on KindOf(ioctl).
struct IoctlIn {
  std::vector<Param> Params;
  std::vector<std::uint8_t> Bytes;
  std::uint32_t OutCap = 0;  // room the caller has for output bytes
  std::optional<::vantrel::j2534rpc::Msg> Msg;
};

// The output of an ioctl; which members are used depends on KindOf(ioctl).
struct IoctlOut {
  std::vector<Param> Params;
  std::uint32_t Value = 0;
  std::vector<std::uint8_t> Bytes;
  std::optional<::vantrel::j2534rpc::Msg> Msg;
};

// The three texts of PassThruReadVersion.
struct Versions {
  std::string Firmware;
  std::string DLL;
  std::string API;
};

// A J2534 failure: a status code and its description. It travels inside a
// base::Error (see ToError and codeOf), so it survives any wrapping.
struct Error {
  std::uint32_t Code = 0;
  std::string Text;

  // "J2534 error 0x07: text", or "J2534 error 0x1A" when Text is empty.
  std::string Message() const;
  // A base::Error with Message() as its text that carries this value.
  base::Error ToError() const;
  operator base::Error() const { return ToError(); }  // NOLINT: drivers return it directly
};

// An Error with `code` and the formatted text ("{}" formats), as a
// base::Error. Drivers use it for their J2534 failures:
//   return base::Fail(Errf(j2534::ERR_INVALID_CHANNEL_ID, "canal {} desconocido", ch));
template <typename... A>
base::Error Errf(std::uint32_t code, fmt::format_string<A...> f, A&&... args) {
  return Error{code, fmt::vformat(fmt::string_view(f), fmt::make_format_args(args...))}.ToError();
}

// The code and text a client gets for an error: an Error anywhere in err's
// chain gives its Code and Text; any other error gives ERR_FAILED (7) and
// err's text. An Error of code 0 is still a failure: ERR_FAILED.
Error codeOf(const base::Error& err);
// No error: code 0 and empty text.
Error codeOf(const base::Status& st);
template <typename T>
Error codeOf(const base::Result<T>& r) {
  return r ? Error{} : codeOf(r.error());
}

// Whether err is, or wraps, an Error of code ERR_NOT_SUPPORTED.
bool isNotSupported(const base::Error& err);

// Periodic messages a J2534-1 device provides per channel; the server's
// emulated ones and the practice device's keep to it (ERR_EXCEEDED_LIMIT
// beyond).
inline constexpr int kMaxPeriodicPerChannel = 10;

// The device operations a server calls, one per J2534 function that travels
// as a call. Implementations report J2534 failures as Error (see Errf); any
// other error reaches the client as ERR_FAILED with its text.
class Driver {
 public:
  virtual ~Driver();

  // Whether a server may enter the driver from several tasks at once: a long
  // Write of the client beside the polling Read, the battery reading and the
  // emulated periodic messages. A driver that answers false (the default:
  // vendor drivers keep every call on their one driver thread) is entered by
  // one task at a time, in the order the tasks asked.
  virtual bool SideBySide() const { return false; }

  // A driver that knows when a Read would find something new hands out a
  // waitable that it makes ready then: a message came in on a channel, or
  // its timed work (periodic messages it sends from Read) changed. The
  // server then sleeps on it, and on NextDue, instead of polling every few
  // milliseconds. Null (the default: vendor drivers cannot tell) keeps the
  // polling. The driver owns the waitable; one server waits on it.
  virtual base::Waitable* Arrivals() { return nullptr; }
  // With Arrivals: how long until a Read has timed work to do; nullopt
  // when there is none. Called with the driver's turn, like every call.
  virtual std::optional<base::Duration> NextDue() { return std::nullopt; }

  virtual base::Status Close(std::uint32_t device) = 0;
  // The channel ID.
  virtual base::Result<std::uint32_t> Connect(std::uint32_t device, std::uint32_t protocol,
                                              std::uint32_t flags, std::uint32_t baud) = 0;
  virtual base::Status Disconnect(std::uint32_t channel) = 0;
  // id is the channel or the device, as the ioctl needs.
  virtual base::Result<IoctlOut> Ioctl(std::uint32_t id, std::uint32_t ioctl, const IoctlIn& in) = 0;
  // The device ID.
  virtual base::Result<std::uint32_t> Open() = 0;
  // Returns at once with what has arrived, at most `max` messages; an empty
  // list when nothing has.
  virtual base::Result<std::vector<Msg>> Read(std::uint32_t channel, int max) = 0;
  virtual base::Result<Versions> ReadVersion(std::uint32_t device) = 0;
  virtual base::Status SetProgrammingVoltage(std::uint32_t device, std::uint32_t pin,
                                             std::uint32_t voltage) = 0;
  // The filter ID.
  virtual base::Result<std::uint32_t> StartFilter(std::uint32_t channel, std::uint32_t type,
                                                  const std::optional<Msg>& mask,
                                                  const std::optional<Msg>& pattern,
                                                  const std::optional<Msg>& flow) = 0;
  // The periodic message ID (bit 31 clear: IDs with bit 31 set are the
  // server's own emulated ones).
  virtual base::Result<std::uint32_t> StartPeriodic(std::uint32_t channel, const Msg& msg,
                                                    std::uint32_t interval_ms) = 0;
  virtual base::Status StopFilter(std::uint32_t channel, std::uint32_t filter) = 0;
  virtual base::Status StopPeriodic(std::uint32_t channel, std::uint32_t id) = 0;
  // Sets *sent to the number of messages sent, also when it fails part way
  // (a timeout after some messages went out reports both).
  virtual base::Status Write(std::uint32_t channel, const std::vector<Msg>& msgs, std::uint32_t timeout_ms,
                             std::uint32_t* sent) = 0;
};

// The shape of an ioctl's fields, 0 (not carried) to 7; see j2534::rpc::IoctlKind.
inline int KindOf(std::uint32_t ioctl) { return j2534::rpc::IoctlKindOf(ioctl); }

// ---------------------------------------------------------------------------
// Frames.

// Type, ID, Payload; Bytes() is the wire form (the 9-byte header and the
// payload).
using Frame = j2534wire::Frame;

// Writes one frame with a single Write. Frames of several writers on one
// stream stay whole only under the writers' common lock.
base::Status WriteFrame(base::Stream& s, std::uint8_t type, std::uint32_t id, base::ByteSpan payload);
// Reads one frame. A length field out of range fails with "j2534rpc: bad
// frame length N" before reading further (the frame boundaries are lost:
// treat it as the end of the stream); read errors come back as they are.
base::Result<Frame> ReadFrame(base::Stream& s);

struct Hello {
  std::uint32_t Version = 0;
  std::string Key;
};
// Reads the client's hello frame.
base::Result<Hello> ReadHello(base::Stream& s);
// The client's side: a hello frame with the key written whole.
base::Status WriteHello(base::Stream& s, std::uint32_t version, std::string_view key);
base::Status WriteHelloReply(base::Stream& s, std::uint32_t code, std::string_view text);

// ---------------------------------------------------------------------------
// Encoding and decoding of payload fields.

// Appends fields to a payload.
class Enc {
 public:
  Enc& U8(std::uint8_t v);
  Enc& U16(std::uint16_t v);
  Enc& U32(std::uint32_t v);
  // u16 count and the text, cut after its 79th byte.
  Enc& Str(std::string_view s);
  // u16 count and the text as it is (up to 65535 bytes): the hello key.
  Enc& StrWhole(std::string_view s);
  Enc& Blob(base::ByteSpan b);
  Enc& Params(const std::vector<Param>& ps);
  // One Msg; data longer than 4128 bytes is cut to its first 4128.
  Enc& Msg(const ::vantrel::j2534rpc::Msg& m);
  // u8 presence (0 or 1) and the Msg when present.
  Enc& OptMsg(const std::optional<::vantrel::j2534rpc::Msg>& m);
  // u32 count and the messages.
  Enc& Msgs(const std::vector<::vantrel::j2534rpc::Msg>& ms);

  const std::vector<std::uint8_t>& Bytes() const& { return w_.Bytes(); }
  std::vector<std::uint8_t> Bytes() && { return std::move(w_).Bytes(); }

 private:
  j2534wire::Writer w_;
};

// Reads fields from the start of a payload. The first error is kept; after
// it every read gives zero values and the error stays as it was, so a caller
// reads all fields and checks Err() once. Bytes after the last field are
// ignored. Dec does not own the payload.
class Dec {
 public:
  explicit Dec(base::ByteSpan payload) : r_(payload.data(), payload.size()) {}

  std::uint8_t U8();
  std::uint16_t U16();
  std::uint32_t U32();
  std::string Str();
  // u32 count (above max: "j2534rpc: blob too long"), then the bytes.
  std::vector<std::uint8_t> Blob(std::uint32_t max);
  // Data length above 4128: "j2534rpc: message too long".
  ::vantrel::j2534rpc::Msg Msg();
  std::optional<::vantrel::j2534rpc::Msg> OptMsg();
  // Count above 1024: "j2534rpc: too many params", before the pairs.
  std::vector<Param> Params();
  // Count above max: "j2534rpc: too many messages".
  std::vector<::vantrel::j2534rpc::Msg> Msgs(std::uint32_t max);

  bool Ok() const { return r_.Ok(); }
  // Success, or the first error met ("j2534rpc: short payload", ...).
  base::Status Err() const;

 private:
  j2534wire::Reader r_;
};

inline Dec NewDec(base::ByteSpan payload) { return Dec(payload); }

// A new encoder holding the reply head (u32 status, Str text) of codeOf(st).
Enc replyHead(const base::Status& st);
Enc replyHead(const base::Error& err);
template <typename T>
Enc replyHead(const base::Result<T>& r) {
  return r ? replyHead(base::Status{}) : replyHead(r.error());
}
// A payload made of a reply head alone, for replies that refuse a call.
std::vector<std::uint8_t> Reply(std::uint32_t code, std::string_view text);

}  // namespace vantrel::j2534rpc
