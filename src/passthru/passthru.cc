/*
 * Carries bus operations over a byte stream. On the serving side serveLoop reads a request,
 * decodes its payload, runs it on the bus and writes one reply before it reads the next. On the
 * client side an operation packs its arguments, hands them to call for the exchange and turns the
 * status byte of the reply back into a result or an error. Both sides frame their messages with
 * writeFrame and readFrame.
 */
#include "passthru/passthru.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/bytes.h"

namespace vantrel::passthru {

namespace {

using base::Bytes;
using base::ByteSpan;

// Status bytes of a reply.
constexpr std::uint8_t kOK = 0;
constexpr std::uint8_t kFailed = 1;
constexpr std::uint8_t kGone = 2;

struct RawFrame {
  std::uint8_t op = 0;
  Bytes payload;
};

// The header (length and op) goes in one write and the payload in a second.
base::Status writeFrame(base::Stream& s, std::uint8_t op, ByteSpan payload) {
  std::uint8_t hdr[5];
  // The length counts the op byte too: a 5-byte Connect payload gives 6 and an empty payload gives
  // 1.
  base::PutU32(hdr, static_cast<std::uint32_t>(payload.size() + 1));
  hdr[4] = op;
  if (auto st = base::WriteAll(s, ByteSpan(hdr)); !st) return st;
  if (!payload.empty()) return base::WriteAll(s, payload);
  return {};
}

// ErrEOF when the stream ended before a frame (or right after its length),
// ErrUnexpectedEOF when it ended inside one of the two parts.
base::Result<RawFrame> readFrame(base::Stream& s) {
  std::uint8_t hdr[4];
  if (auto st = base::ReadFull(s, hdr); !st) return base::Fail(st.error());
  std::uint32_t n = base::GetU32(hdr);
  // Checked before the body is allocated, so a corrupt length cannot ask for more than 64 KiB.
  // Zero is refused because the op is read from body[0].
  if (n == 0 || n > kMaxFrameLength) return base::Failf("passthru: bad frame length {}", n);
  Bytes body(n);
  if (auto st = base::ReadFull(s, body); !st) return base::Fail(st.error());
  RawFrame f;
  f.op = body[0];
  f.payload.assign(body.begin() + 1, body.end());
  return f;
}

std::uint8_t statusOf(const base::Error& e) { return base::Is(e, vci::ErrVCIGone) ? kGone : kFailed; }

// Success is the status byte alone. A failure appends the error text, which statusToErr takes back
// from byte 1 on.
Bytes statusPayload(const base::Status& st) {
  if (st) return {kOK};
  Bytes out{statusOf(st.error())};
  const std::string& text = st.error().Text();
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// With a frame the layout is status, presence flag, ext flag, four ID bytes, length, data: eight
// bytes before the data, the minimum Client::Recv asks for. An empty optional is a success with
// presence flag 0, not an error.
Bytes recvPayload(const base::Result<std::optional<vci::Frame>>& r) {
  if (!r) return {statusOf(r.error()), 0x00};
  if (!*r) return {kOK, 0x00};
  const vci::Frame& f = **r;
  // The bus hands over at most what one data length byte can say.
  size_t n = std::min<size_t>(f.Data.size(), 0xFF);
  Bytes out{kOK, 0x01, static_cast<std::uint8_t>(f.Ext ? 1 : 0)};
  base::Writer w(out);
  w.U32(f.ID);
  w.U8(static_cast<std::uint8_t>(n));
  w.Raw(ByteSpan(f.Data.data(), n));
  return out;
}

// Volts travel as whole millivolts, cut and not rounded: 12.4 V goes out as 12400. Zero, negative
// and NaN readings become 0 and too large ones are capped, because converting a double outside the
// integer's range is undefined. A failure is kFailed whatever its cause.
Bytes voltsPayload(const base::Result<double>& r) {
  if (!r) return {kFailed, 0, 0, 0, 0};
  double mv = std::trunc(*r * 1000);
  std::uint32_t v = 0;
  if (mv >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    v = std::numeric_limits<std::uint32_t>::max();
  } else if (mv > 0) {
    v = static_cast<std::uint32_t>(mv);
  }
  Bytes out{kOK};
  base::Writer(out).U32(v);
  return out;
}

// Byte 0 is the ext flag, 1 to 4 the ID, 5 the data length n, and the data starts at 6. Bytes
// after the n data bytes are ignored.
base::Result<vci::Frame> decodeFrame(ByteSpan p) {
  if (p.size() < 6) return base::Failf("passthru: short send");
  size_t n = p[5];
  if (n > kMaxSendData || p.size() < 6 + n) return base::Failf("passthru: bad send length");
  vci::Frame f;
  f.Ext = p[0] != 0;
  f.ID = base::GetU32(p.data() + 1);
  f.Data.assign(p.begin() + 6, p.begin() + 6 + static_cast<std::ptrdiff_t>(n));
  return f;
}

base::Status serveLoop(base::Stream& rw, vci::Bus& bus) {
  for (;;) {
    auto req = readFrame(rw);
    if (!req) {
      // The peer hanging up is the normal way to finish, so it becomes success; an end inside a
      // frame has another error and is passed on.
      if (base::Is(req.error(), base::ErrEOF)) return {};
      return base::Fail(req.error());
    }
    const Bytes& p = req->payload;
    Bytes reply;
    switch (req->op) {
      case kConnect:
        // Byte 0 is the ext flag and bytes 1 to 4 are the baud rate. A shorter request ends the
        // loop without a reply.
        if (p.size() < 5) return base::Failf("passthru: short connect");
        reply = statusPayload(bus.Connect(p[0] != 0, static_cast<int>(base::GetU32(p.data() + 1))));
        break;
      case kDisconnect:
        (void)bus.Disconnect();
        // The bus result is dropped, so the client sees success even when the bus reported an
        // error.
        reply = {kOK};
        break;
      case kSend: {
        auto f = decodeFrame(p);
        // A malformed send is answered, never handed to the bus.
        reply = f ? statusPayload(bus.Send(*f)) : statusPayload(base::Fail(f.error()));
        break;
      }
      case kRecv:
        if (p.size() < 4) return base::Failf("passthru: short recv");
        reply = recvPayload(bus.Recv(std::chrono::milliseconds(base::GetU32(p.data()))));
        break;
      case kVolts:
        reply = voltsPayload(bus.Volts());
        break;
      case kFlush:
        (void)bus.Flush();
        reply = {kOK};
        break;
      default:
        return base::Failf("passthru: unknown op 0x{:02X}", req->op);
    }
    // Unknown ops have returned above, so bit 7 is still clear here and 0x01 goes back as 0x81.
    if (auto st = writeFrame(rw, static_cast<std::uint8_t>(req->op | 0x80), reply); !st) return st;
  }
}

// Connect, Send, Recv and Volts turn a failed status into an error. The
// failed Recv and Volts replies carry fixed zero bytes, not a text.
base::Error statusToErr(std::uint8_t status, ByteSpan payload, bool hasText) {
  // Tested before the text, so callers get ErrVCIGone itself and can match it with base::Is.
  if (status == kGone) return vci::ErrVCIGone;
  if (hasText && payload.size() > 1) return base::Error(base::AsString(payload.subspan(1)));
  return base::Error("passthru: operation failed");
}

}  // namespace

base::Status Serve(base::Stream& rw, vci::Bus& bus) {
  auto st = serveLoop(rw, bus);
  // serveLoop returns from many places; closing here covers them all.
  bus.Close();
  return st;
}

base::Result<Client::Reply> Client::call(std::uint8_t op, ByteSpan payload) {
  if (auto st = writeFrame(*rw, op, payload); !st) return base::Fail(st.error());
  auto f = readFrame(*rw);
  if (!f) return base::Fail(f.error());
  if (f->op != (op | 0x80)) {
    return base::Failf("passthru: reply op 0x{:02X} for request 0x{:02X}", f->op, op);
  }
  // An empty payload counts as a failure, so it cannot pass for success. The payload keeps its
  // status byte, so callers find their fields from index 1 on.
  std::uint8_t status = f->payload.empty() ? kFailed : f->payload[0];
  return Reply{status, std::move(f->payload)};
}

base::Status Client::Connect(bool ext, int baud) {
  Bytes p{static_cast<std::uint8_t>(ext ? 1 : 0)};
  base::Writer(p).U32(static_cast<std::uint32_t>(baud));
  auto r = call(kConnect, p);
  if (!r) return base::Fail(r.error());
  if (r->status != kOK) return base::Fail(statusToErr(r->status, r->payload, true));
  return {};
}

base::Status Client::Disconnect() {
  auto r = call(kDisconnect, {});
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status Client::Send(const vci::Frame& frame) {
  // The length travels in one byte; the server refuses more than 64 anyway,
  // so refuse here before a longer frame could be cut short.
  if (frame.Data.size() > kMaxSendData) return base::Failf("passthru: bad send length");
  Bytes p{static_cast<std::uint8_t>(frame.Ext ? 1 : 0)};
  base::Writer w(p);
  w.U32(frame.ID);
  w.U8(static_cast<std::uint8_t>(frame.Data.size()));
  w.Raw(frame.Data);
  auto r = call(kSend, p);
  if (!r) return base::Fail(r.error());
  if (r->status != kOK) return base::Fail(statusToErr(r->status, r->payload, true));
  return {};
}

base::Result<std::optional<vci::Frame>> Client::Recv(vci::Duration timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // A negative timeout becomes 0 and one beyond 32 bits is capped, at about 49.7 days, so the cast
  // below cannot wrap.
  ms = std::clamp<decltype(ms)>(ms, 0, std::numeric_limits<std::uint32_t>::max());
  Bytes p;
  base::Writer(p).U32(static_cast<std::uint32_t>(ms));
  auto r = call(kRecv, p);
  if (!r) return base::Fail(r.error());
  const Bytes& b = r->payload;
  if (r->status != kOK) return base::Fail(statusToErr(r->status, b, false));
  // A reply without a frame is a success with an empty result, and so is a lone status byte.
  if (b.size() < 2 || b[1] == 0) return std::optional<vci::Frame>{};
  if (b.size() < 8) return base::Failf("passthru: short recv reply");
  size_t n = b[7];
  // A reply of 10 bytes that claims n = 3 is refused, since 8 + 3 = 11 are needed.
  if (b.size() < 8 + n) return base::Failf("passthru: recv data overrun");
  vci::Frame f;
  f.Ext = b[2] != 0;
  f.ID = base::GetU32(b.data() + 3);
  f.Data.assign(b.begin() + 8, b.begin() + 8 + static_cast<std::ptrdiff_t>(n));
  return f;
}

base::Result<double> Client::Volts() {
  auto r = call(kVolts, {});
  if (!r) return base::Fail(r.error());
  const Bytes& b = r->payload;
  if (r->status != kOK) return base::Fail(statusToErr(r->status, b, false));
  // The value fills bytes 1 to 4; a shorter success reply reads as 0 V, not as an error.
  if (b.size() <= 4) return 0.0;
  return base::GetU32(b.data() + 1) / 1000.0;
}

base::Status Client::Flush() {
  auto r = call(kFlush, {});
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace vantrel::passthru
