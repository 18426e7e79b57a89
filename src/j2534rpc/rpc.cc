/*
 * Turns J2534 calls, replies and failures into framed big-endian bytes and back. Enc appends the
 * fields of a payload, WriteFrame puts the 9-byte header before them, ReadFrame takes a frame off
 * a stream and Dec picks the fields out again. Payloads carry no field tags, so both sides must
 * handle the same fields in the same order. A J2534 failure rides as a detail inside a base::Error
 * until codeOf flattens it to the code and text that open a reply.
 */
#include "j2534rpc/rpc.h"

#include <algorithm>
#include <memory>

#include "base/bytes.h"

namespace vantrel::j2534rpc {

namespace {

// Carries an Error inside a base::Error.
struct ErrorDetail final : base::ErrorDetail {
  explicit ErrorDetail(Error e) : err(std::move(e)) {}
  Error err;
};

// Counts bytes, so an 80-byte text loses its last one. The result is a view into s and is valid
// only as long as s's text is.
std::string_view Cut(std::string_view s) { return s.substr(0, std::min<size_t>(s.size(), rpc::kMaxText)); }

}  // namespace

std::string Error::Message() const {
  if (Text.empty()) return fmt::format("J2534 error 0x{:02X}", Code);
  return fmt::format("J2534 error 0x{:02X}: {}", Code, Text);
}

base::Error Error::ToError() const {
  // The detail holds a copy of this value, so the base::Error may outlive it.
  return base::Error(Message()).WithDetail(std::make_shared<const ErrorDetail>(*this));
}

Error codeOf(const base::Error& err) {
  if (const auto* d = base::DetailOf<ErrorDetail>(err)) {
    // A failure never travels as success, whatever code it was given.
    if (d->err.Code == j2534::STATUS_NOERROR) return Error{j2534::ERR_FAILED, d->err.Text};
    return d->err;
  }
  return Error{j2534::ERR_FAILED, err.Text()};
}

Error codeOf(const base::Status& st) { return st ? Error{} : codeOf(st.error()); }

bool isNotSupported(const base::Error& err) {
  const auto* d = base::DetailOf<ErrorDetail>(err);
  return d != nullptr && d->err.Code == j2534::ERR_NOT_SUPPORTED;
}

Driver::~Driver() = default;

// ---------------------------------------------------------------------------
// Frames.

std::vector<std::uint8_t> Frame::Bytes() const {
  std::vector<std::uint8_t> out(rpc::kHeaderSize + Payload.size());
  // The length leaves out its own four bytes: a 3-byte payload gives 8 in a frame of 12 bytes. The
  // payload's size is not checked here, and ReadFrame refuses one above kMaxPayload.
  base::PutU32(out.data(), static_cast<std::uint32_t>(5 + Payload.size()));
  out[4] = Type;
  base::PutU32(out.data() + 5, ID);
  std::copy(Payload.begin(), Payload.end(), out.begin() + rpc::kHeaderSize);
  return out;
}

base::Status WriteFrame(base::Stream& s, std::uint8_t type, std::uint32_t id, base::ByteSpan payload) {
  // Refused before anything is written, so the stream still stands at a frame boundary.
  if (payload.size() > rpc::kMaxPayload) {
    return base::Failf("j2534rpc: payload of {} bytes is too long for a frame", payload.size());
  }
  std::vector<std::uint8_t> out(rpc::kHeaderSize + payload.size());
  base::PutU32(out.data(), static_cast<std::uint32_t>(5 + payload.size()));
  out[4] = type;
  base::PutU32(out.data() + 5, id);
  std::copy(payload.begin(), payload.end(), out.begin() + rpc::kHeaderSize);
  return base::WriteAll(s, out);
}

base::Result<Frame> ReadFrame(base::Stream& s) {
  std::uint8_t head[rpc::kHeaderSize];
  if (auto r = base::ReadFull(s, base::MutableByteSpan(head, 4)); !r) return base::Fail(r.error());
  std::uint32_t length = base::GetU32(head);
  // Checked before the length is used: the lower bound keeps length - 5 below from wrapping
  // around, the upper one limits what a peer can make us allocate. A length of 5 is a frame
  // without payload.
  if (length < rpc::kMinFrameLength || length > rpc::kMaxFrameLength) {
    return base::Failf("j2534rpc: bad frame length {}", length);
  }
  if (auto r = base::ReadFull(s, base::MutableByteSpan(head + 4, 5)); !r) {
    return base::Fail(r.error());
  }
  Frame f;
  f.Type = head[4];
  f.ID = base::GetU32(head + 5);
  f.Payload.resize(length - 5);
  if (!f.Payload.empty()) {
    if (auto r = base::ReadFull(s, f.Payload); !r) return base::Fail(r.error());
  }
  return f;
}

base::Result<Hello> ReadHello(base::Stream& s) {
  auto f = ReadFrame(s);
  if (!f) return base::Fail(f.error());
  if (f->Type != rpc::kHello) return base::Fail(base::Error("j2534rpc: the driver did not say hello"));
  // d only views f's payload, so f has to live until the fields are read. The version is handed
  // back as received, without a comparison with kVersion.
  Dec d(f->Payload);
  Hello h;
  h.Version = d.U32();
  h.Key = d.Str();
  if (auto e = d.Err(); !e) return base::Fail(e.error());
  return h;
}

base::Status WriteHello(base::Stream& s, std::uint32_t version, std::string_view key) {
  Enc e;
  // Str would cut a 100-byte key to 79 bytes, and the two sides would hold different keys.
  e.U32(version).StrWhole(key);
  return WriteFrame(s, rpc::kHello, 0, e.Bytes());
}

base::Status WriteHelloReply(base::Stream& s, std::uint32_t code, std::string_view text) {
  Enc e;
  e.U32(code).Str(text);
  return WriteFrame(s, rpc::kHelloReply, 0, e.Bytes());
}

// ---------------------------------------------------------------------------
// Enc.

Enc& Enc::U8(std::uint8_t v) {
  b_.push_back(v);
  return *this;
}

Enc& Enc::U16(std::uint16_t v) {
  base::Writer(b_).U16(v);
  return *this;
}

Enc& Enc::U32(std::uint32_t v) {
  base::Writer(b_).U32(v);
  return *this;
}

Enc& Enc::Str(std::string_view s) { return StrWhole(Cut(s)); }

Enc& Enc::StrWhole(std::string_view s) {
  // Keeps the u16 count equal to the bytes that follow. Without it a text of 65536 bytes would be
  // announced as 0, and the reader would take the text for the next fields.
  s = s.substr(0, std::min<size_t>(s.size(), 0xFFFF));
  U16(static_cast<std::uint16_t>(s.size()));
  base::Writer(b_).Raw(s);
  return *this;
}

Enc& Enc::Blob(base::ByteSpan b) {
  // No limit is applied here; the reader's Dec::Blob refuses a count above the max it is given.
  U32(static_cast<std::uint32_t>(b.size()));
  base::Writer(b_).Raw(b);
  return *this;
}

Enc& Enc::Params(const std::vector<Param>& ps) {
  U32(static_cast<std::uint32_t>(ps.size()));
  for (const Param& p : ps) U32(p.ID).U32(p.Value);
  return *this;
}

Enc& Enc::Msg(const ::vantrel::j2534rpc::Msg& m) {
  // The count written below is the one after the cut, so it matches the data that follows.
  size_t n = std::min<size_t>(m.Data.size(), j2534::kMaxMsgData);
  U32(m.ProtocolID).U32(m.RxStatus).U32(m.TxFlags).U32(m.Timestamp).U32(m.ExtraDataIndex);
  U32(static_cast<std::uint32_t>(n));
  b_.insert(b_.end(), m.Data.begin(), m.Data.begin() + static_cast<std::ptrdiff_t>(n));
  return *this;
}

Enc& Enc::OptMsg(const std::optional<::vantrel::j2534rpc::Msg>& m) {
  if (!m) return U8(0);
  U8(1);
  return Msg(*m);
}

Enc& Enc::Msgs(const std::vector<::vantrel::j2534rpc::Msg>& ms) {
  // 4 bytes for the count, then 24 per message for its six u32 fields plus its data, cut as Msg
  // cuts it. Messages of 8 and 12 bytes take 4 + 32 + 36 = 72.
  size_t total = 4;
  for (const auto& m : ms) total += 24 + std::min<size_t>(m.Data.size(), j2534::kMaxMsgData);
  b_.reserve(b_.size() + total);
  U32(static_cast<std::uint32_t>(ms.size()));
  for (const auto& m : ms) Msg(m);
  return *this;
}

// ---------------------------------------------------------------------------
// Dec.

void Dec::fail(std::string_view text) {
  if (!err_) err_ = base::Error(std::string(text));
}

bool Dec::need(size_t n) {
  if (err_) return false;
  // pos_ never passes the end, so this subtraction cannot wrap, while pos_ + n might. With 10
  // bytes, pos_ at 8 and n of 4, 2 < 4 fails and pos_ stays at 8.
  if (p_.size() - pos_ < n) {
    fail("j2534rpc: short payload");
    return false;
  }
  return true;
}

std::uint8_t Dec::U8() {
  if (!need(1)) return 0;
  return p_[pos_++];
}

std::uint16_t Dec::U16() {
  if (!need(2)) return 0;
  std::uint16_t v = base::GetU16(p_.data() + pos_);
  pos_ += 2;
  return v;
}

std::uint32_t Dec::U32() {
  if (!need(4)) return 0;
  std::uint32_t v = base::GetU32(p_.data() + pos_);
  pos_ += 4;
  return v;
}

std::string Dec::Str() {
  std::uint16_t n = U16();
  // If the count itself could not be read, n is 0, but need still answers false because the error
  // is set.
  if (!need(n)) return {};
  std::string s(reinterpret_cast<const char*>(p_.data() + pos_), n);
  pos_ += n;
  return s;
}

std::vector<std::uint8_t> Dec::Blob(std::uint32_t max) {
  std::uint32_t n = U32();
  if (err_) return {};
  // Tested before need, so an oversized count is reported as too long even when the payload is
  // short as well.
  if (n > max) {
    fail("j2534rpc: blob too long");
    return {};
  }
  if (!need(n)) return {};
  std::vector<std::uint8_t> b(p_.begin() + pos_, p_.begin() + pos_ + n);
  pos_ += n;
  return b;
}

::vantrel::j2534rpc::Msg Dec::Msg() {
  ::vantrel::j2534rpc::Msg m;
  m.ProtocolID = U32();
  m.RxStatus = U32();
  m.TxFlags = U32();
  m.Timestamp = U32();
  m.ExtraDataIndex = U32();
  std::uint32_t n = U32();
  // One check covers the six reads above, since those after a failure only give zeros.
  if (err_) return {};
  if (n > j2534::kMaxMsgData) {
    fail("j2534rpc: message too long");
    return {};
  }
  if (!need(n)) return {};
  m.Data.assign(p_.begin() + pos_, p_.begin() + pos_ + n);
  pos_ += n;
  return m;
}

std::optional<::vantrel::j2534rpc::Msg> Dec::OptMsg() {
  std::uint8_t present = U8();
  // Any nonzero byte counts as present, though OptMsg of Enc writes only 1.
  if (err_ || present == 0) return std::nullopt;
  auto m = Msg();
  if (err_) return std::nullopt;
  return m;
}

std::vector<Param> Dec::Params() {
  std::uint32_t n = U32();
  if (err_) return {};
  if (n > rpc::kMaxParams) {
    fail("j2534rpc: too many params");
    return {};
  }
  // Covers the whole list before it is allocated, so the reads in the loop cannot fail. With n at
  // most 1024 this asks for at most 8192 bytes.
  if (!need(size_t{n} * 8)) return {};
  std::vector<Param> ps(n);
  for (auto& p : ps) {
    p.ID = U32();
    p.Value = U32();
  }
  return ps;
}

std::vector<::vantrel::j2534rpc::Msg> Dec::Msgs(std::uint32_t max) {
  std::uint32_t n = U32();
  if (err_) return {};
  if (n > max) {
    fail("j2534rpc: too many messages");
    return {};
  }
  // Every message takes at least 24 bytes, so the count can reserve no more
  // than what the payload could hold.
  std::vector<::vantrel::j2534rpc::Msg> ms;
  // A count of 4096 with 48 bytes left reserves room for 2, and the loop then stops with an error
  // by the third message.
  ms.reserve(std::min<size_t>(n, (p_.size() - pos_) / 24));
  for (std::uint32_t i = 0; i < n; ++i) {
    auto m = Msg();
    // One bad message drops the whole list, including those already decoded.
    if (err_) return {};
    ms.push_back(std::move(m));
  }
  return ms;
}

base::Status Dec::Err() const {
  if (err_) return base::Fail(*err_);
  return {};
}

// ---------------------------------------------------------------------------
// Replies.

Enc replyHead(const base::Status& st) {
  Error e = codeOf(st);
  Enc out;
  // Success gives six bytes, a zero u32 and a zero u16, and the caller appends its result fields
  // after them. codeOf never gives code 0 for an error, so the code alone tells the two apart.
  out.U32(e.Code).Str(e.Text);
  return out;
}

Enc replyHead(const base::Error& err) { return replyHead(base::Status(base::Fail(err))); }

std::vector<std::uint8_t> Reply(std::uint32_t code, std::string_view text) {
  Enc out;
  // The code goes out as given; unlike codeOf, this does not turn 0 into ERR_FAILED.
  out.U32(code).Str(text);
  // The move picks the overload of Bytes that hands over the buffer instead of copying it.
  return std::move(out).Bytes();
}

}  // namespace vantrel::j2534rpc
