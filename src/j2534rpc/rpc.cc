/*
 * Turns J2534 calls, results and failures into framed bytes on a stream and back, on top of the
 * j2534wire codec. Enc appends fields to a payload that WriteFrame sends behind a header;
 * ReadFrame returns a Frame whose payload Dec takes apart in the same field order. Dec keeps the
 * first decoding error, so callers read a run of fields and check Err() afterwards. Failures cross
 * the boundary as a code and text: ToError hides them inside a base::Error, and codeOf recovers
 * them when replyHead starts a reply.
 */
#include "j2534rpc/rpc.h"

#include <algorithm>
#include <memory>

namespace vantrel::j2534rpc {

namespace {

// Carries an Error inside a base::Error.
struct ErrorDetail final : base::ErrorDetail {
  explicit ErrorDetail(Error e) : err(std::move(e)) {}
  Error err;
};

}  // namespace

std::string Error::Message() const {
  if (Text.empty()) return fmt::format("J2534 error 0x{:02X}", Code);
  return fmt::format("J2534 error 0x{:02X}: {}", Code, Text);
}

base::Error Error::ToError() const {
  // The detail is a copy of this Error, so the base::Error stays valid after this object is gone.
  return base::Error(Message()).WithDetail(std::make_shared<const ErrorDetail>(*this));
}

Error codeOf(const base::Error& err) {
  if (const auto* d = base::DetailOf<ErrorDetail>(err)) {
    // A failure never travels as success, whatever code it was given.
    if (d->err.Code == j2534::STATUS_NOERROR) return Error{j2534::ERR_FAILED, d->err.Text};
    return d->err;
  }
  // With no J2534 detail to take a code from, the error's own text still reaches the client, under
  // the general code 0x07.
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

base::Status WriteFrame(base::Stream& s, std::uint8_t type, std::uint32_t id, base::ByteSpan payload) {
  // Checked before the buffer is built, so an oversized payload fails with nothing written and the
  // stream still on a frame boundary.
  if (payload.size() > j2534wire::kMaxPayload) {
    return base::Failf("j2534rpc: payload of {} bytes is too long for a frame", payload.size());
  }
  std::vector<std::uint8_t> out(j2534wire::kHeaderSize + payload.size());
  j2534wire::PutHeader(out.data(), type, id, payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + j2534wire::kHeaderSize);
  return base::WriteAll(s, out);
}

base::Result<Frame> ReadFrame(base::Stream& s) {
  // The wire reader learns only true or false from the callback, so the stream's real error is
  // kept here for the kFailed case.
  base::Status read_err;
  auto read = [&](std::uint8_t* p, size_t n) {
    read_err = base::ReadFull(s, base::MutableByteSpan(p, n));
    return static_cast<bool>(read_err);
  };
  Frame f;
  std::uint32_t length = 0;
  switch (j2534wire::ReadFrame(read, f, &length)) {
    case j2534wire::FrameRead::kOk:
      return f;
    case j2534wire::FrameRead::kBadLength:
      return base::Failf("j2534rpc: bad frame length {}", length);
    case j2534wire::FrameRead::kFailed:
      break;
  }
  return base::Fail(read_err.error());
}

base::Result<Hello> ReadHello(base::Stream& s) {
  auto f = ReadFrame(s);
  if (!f) return base::Fail(f.error());
  if (f->Type != j2534wire::kHello) return base::Fail(base::Error("j2534rpc: the driver did not say hello"));
  // Dec does not own the payload, so f has to stay alive until the last field is read.
  Dec d(f->Payload);
  Hello h;
  h.Version = d.U32();
  h.Key = d.Str();
  if (auto e = d.Err(); !e) return base::Fail(e.error());
  return h;
}

base::Status WriteHello(base::Stream& s, std::uint32_t version, std::string_view key) {
  Enc e;
  // Str would cut a 100-byte key to 79 bytes; StrWhole keeps it intact.
  e.U32(version).StrWhole(key);
  return WriteFrame(s, j2534wire::kHello, 0, e.Bytes());
}

base::Status WriteHelloReply(base::Stream& s, std::uint32_t code, std::string_view text) {
  j2534wire::Writer w;
  w.ReplyHead(code, text);
  return WriteFrame(s, j2534wire::kHelloReply, 0, w.Bytes());
}

// ---------------------------------------------------------------------------
// Enc.

namespace {

// n is the data size after any cut, passed in so that the head announces exactly the bytes that
// follow it.
j2534wire::MsgHead headOf(const Msg& m, size_t n) {
  return {m.ProtocolID, m.RxStatus, m.TxFlags, m.Timestamp, m.ExtraDataIndex, static_cast<std::uint32_t>(n)};
}

// 5000 bytes of data give 4128, and 8 bytes give 8.
size_t dataSizeOf(const Msg& m) { return std::min<size_t>(m.Data.size(), j2534wire::kMaxMsgData); }

}  // namespace

Enc& Enc::U8(std::uint8_t v) {
  w_.U8(v);
  return *this;
}

Enc& Enc::U16(std::uint16_t v) {
  w_.U16(v);
  return *this;
}

Enc& Enc::U32(std::uint32_t v) {
  w_.U32(v);
  return *this;
}

Enc& Enc::Str(std::string_view s) {
  w_.Str(s);
  return *this;
}

Enc& Enc::StrWhole(std::string_view s) {
  w_.StrWhole(s);
  return *this;
}

Enc& Enc::Blob(base::ByteSpan b) {
  w_.Blob(b.data(), static_cast<std::uint32_t>(b.size()));
  return *this;
}

Enc& Enc::Params(const std::vector<Param>& ps) {
  w_.U32(static_cast<std::uint32_t>(ps.size()));
  for (const Param& p : ps) w_.Param(p.ID, p.Value);
  return *this;
}

// Inside Enc the plain name Msg means this method, hence the fully qualified record type.
Enc& Enc::Msg(const ::vantrel::j2534rpc::Msg& m) {
  size_t n = dataSizeOf(m);
  w_.Msg(headOf(m, n), m.Data.data());
  return *this;
}

Enc& Enc::OptMsg(const std::optional<::vantrel::j2534rpc::Msg>& m) {
  if (!m) {
    w_.OptMsg(nullptr, nullptr);
    return *this;
  }
  size_t n = dataSizeOf(*m);
  auto h = headOf(*m, n);
  w_.OptMsg(&h, m->Data.data());
  return *this;
}

Enc& Enc::Msgs(const std::vector<::vantrel::j2534rpc::Msg>& ms) {
  // Starts at 4 for the u32 count. Sizes are taken after the cut, as Msg() will write them, so one
  // reservation holds the whole list.
  size_t total = 4;
  for (const auto& m : ms) total += j2534wire::kMsgHeadSize + dataSizeOf(m);
  w_.Reserve(w_.Bytes().size() + total);
  w_.U32(static_cast<std::uint32_t>(ms.size()));
  for (const auto& m : ms) Msg(m);
  return *this;
}

// ---------------------------------------------------------------------------
// Dec.

std::uint8_t Dec::U8() { return r_.U8(); }
std::uint16_t Dec::U16() { return r_.U16(); }
std::uint32_t Dec::U32() { return r_.U32(); }
std::string Dec::Str() { return std::string(r_.Str()); }

std::vector<std::uint8_t> Dec::Blob(std::uint32_t max) {
  const std::uint8_t* p = nullptr;
  std::uint32_t n = 0;
  // An empty result can be a failure or a blob of length 0; only Ok() or Err() tells them apart.
  if (!r_.Blob(max, &p, &n)) return {};
  return std::vector<std::uint8_t>(p, p + n);
}

::vantrel::j2534rpc::Msg Dec::Msg() {
  j2534wire::MsgHead h;
  const std::uint8_t* data = nullptr;
  if (!r_.Msg(&h, &data)) return {};
  ::vantrel::j2534rpc::Msg m;
  m.ProtocolID = h.ProtocolID;
  m.RxStatus = h.RxStatus;
  m.TxFlags = h.TxFlags;
  m.Timestamp = h.Timestamp;
  m.ExtraDataIndex = h.ExtraDataIndex;
  m.Data.assign(data, data + h.DataSize);
  return m;
}

std::optional<::vantrel::j2534rpc::Msg> Dec::OptMsg() {
  std::uint8_t present = U8();
  // Any nonzero presence byte counts as present. An absent message and a failed read both give
  // nullopt, so callers need Err() to distinguish them.
  if (!Ok() || present == 0) return std::nullopt;
  auto m = Msg();
  if (!Ok()) return std::nullopt;
  return m;
}

std::vector<Param> Dec::Params() {
  std::uint32_t n = r_.ParamCount();
  if (!Ok()) return {};
  // Sized only after the count has passed the reader's limit. If the payload ends part way, the
  // remaining pairs are zero and the list is still returned, so check Err() before using it.
  std::vector<Param> ps(n);
  for (auto& p : ps) {
    p.ID = U32();
    p.Value = U32();
  }
  return ps;
}

std::vector<::vantrel::j2534rpc::Msg> Dec::Msgs(std::uint32_t max) {
  std::uint32_t n = r_.MsgCount(max);
  if (!Ok()) return {};
  // Every message takes at least kMsgHeadSize bytes, so the count can
  // reserve no more than what the payload could hold.
  std::vector<::vantrel::j2534rpc::Msg> ms;
  ms.reserve(std::min<size_t>(n, r_.Left() / j2534wire::kMsgHeadSize));
  for (std::uint32_t i = 0; i < n; ++i) {
    auto m = Msg();
    // Stops at the first bad message, so a large count over a short payload ends early, and drops
    // the messages already decoded.
    if (!Ok()) return {};
    ms.push_back(std::move(m));
  }
  return ms;
}

base::Status Dec::Err() const {
  if (r_.Ok()) return {};
  return base::Fail(base::Error(std::string("j2534rpc: ") + j2534wire::ErrorText(r_.Error())));
}

// ---------------------------------------------------------------------------
// Replies.

Enc replyHead(const base::Status& st) {
  Error e = codeOf(st);
  Enc out;
  // Str cuts the text after 79 bytes. Result fields, if any, are appended by the caller after this
  // head.
  out.U32(e.Code).Str(e.Text);  // the reply head
  return out;
}

Enc replyHead(const base::Error& err) { return replyHead(base::Status(base::Fail(err))); }

// The code goes out as given, without codeOf's change of 0 to ERR_FAILED.
std::vector<std::uint8_t> Reply(std::uint32_t code, std::string_view text) {
  Enc out;
  out.U32(code).Str(text);
  // The move picks the Bytes() overload that hands over the buffer instead of copying it.
  return std::move(out).Bytes();
}

}  // namespace vantrel::j2534rpc
