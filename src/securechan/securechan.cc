/*
 * Runs a handshake of three messages over a stream and then carries data in length-prefixed
 * AES-256-GCM records. The initiator sends its ephemeral and identity keys, the responder answers
 * with its own and a signature, and the initiator ends with its signature. Both hash the four
 * public keys in the same order, sign that hash and mix it with the X25519 secret into one key per
 * direction. The resulting Conn counts records separately for sending and receiving, so the two
 * ends stay in step only if every record arrives once and in order.
 */
#include "securechan/securechan.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "base/bytes.h"

namespace vantrel::securechan {

namespace {

// Each role signs under its own label, so one side's signature does not verify as the other's over
// the same transcript. The two key labels are all that sets the direction keys apart. Both ends
// need the same strings, or the handshake or the first record fails.
constexpr std::string_view kResponderLabel = "Ostrilune/v1 responder";
constexpr std::string_view kInitiatorLabel = "Ostrilune/v1 initiator";
constexpr std::string_view kInfoInitToResp = "Ostrilune/v1 key initiator->responder";
constexpr std::string_view kInfoRespToInit = "Ostrilune/v1 key responder->initiator";
constexpr size_t kKeySize = 32;
// Sending and receiving stop when they reach this value, before it is used, so a counter cannot
// wrap to 0 and repeat a nonce under the same key.
constexpr std::uint64_t kLastCounter = std::numeric_limits<std::uint64_t>::max();

base::Status validate(base::ByteSpan local, base::ByteSpan peer) {
  // Has to come first: both handshakes cut bytes 32 to 63 out of `local`, which would be undefined
  // on a shorter span.
  if (local.size() != 64) {
    return base::Failf("securechan: local identity must be {} bytes, got {}", 64, local.size());
  }
  if (peer.size() != 32)
    return base::Fail(base::Error("securechan: no peer identity pinned (set Config.Peer)"));
  return {};
}

base::Status requireExpectedPeer(base::ByteSpan got, base::ByteSpan pinned) {
  if (pinned.size() != 32)
    return base::Fail(base::Error("securechan: no peer identity pinned (set Config.Peer)"));
  if (!crypto::ConstantTimeEqual(got, pinned)) {
    return base::Fail(base::Error("securechan: peer identity does not match the pinned key"));
  }
  return {};
}

base::Bytes signedMessage(std::string_view label, base::ByteSpan transcript) {
  base::Bytes m(label.begin(), label.end());
  m.insert(m.end(), transcript.begin(), transcript.end());
  return m;
}

base::Result<ConnPtr> makeConn(base::StreamPtr rw, base::ByteSpan sendKey, base::ByteSpan recvKey) {
  return Conn::WithKeys(std::move(rw), sendKey, recvKey);
}

// The shared secret and both direction keys; `initiator` picks which one
// seals. Step errors keep their texts.
base::Result<ConnPtr> finish(base::StreamPtr rw, base::ByteSpan ephPriv, base::ByteSpan peerEph,
                             base::ByteSpan transcript, bool initiator) {
  if (peerEph.size() != 32) {
    return base::Failf("securechan: bad peer ephemeral key: {}",
                       base::Errorf("key must be 32 bytes, got {}", peerEph.size()));
  }
  auto shared = crypto::X25519(ephPriv, peerEph);
  if (!shared) return base::Failf("securechan: key agreement failed: {}", shared.error());
  auto keys = detail::DeriveKeys(*shared, transcript);
  if (!keys) return base::Fail(keys.error());
  // Both ends derive the same pair and take it in opposite order, so the key that one seals with
  // is the key the other opens with.
  if (initiator) return makeConn(std::move(rw), keys->initToResp, keys->respToInit);
  return makeConn(std::move(rw), keys->respToInit, keys->initToResp);
}

}  // namespace

namespace detail {

std::array<std::uint8_t, 32> TranscriptHash(base::ByteSpan initEph, base::ByteSpan respEph,
                                            base::ByteSpan initID, base::ByteSpan respID) {
  crypto::Sha256Hasher h;
  // The order follows the roles, not who is calling: the initiator's key comes first in each pair.
  // The handshakes pass four keys of 32 bytes, so the joined input needs no separators.
  h.Update(initEph);
  h.Update(respEph);
  h.Update(initID);
  h.Update(respID);
  return h.Finish();
}

base::Result<DirectionKeys> DeriveKeys(base::ByteSpan shared, base::ByteSpan transcript) {
  auto ir = crypto::Hkdf(shared, transcript, base::AsBytes(kInfoInitToResp), kKeySize);
  if (!ir) return base::Fail(ir.error());
  auto ri = crypto::Hkdf(shared, transcript, base::AsBytes(kInfoRespToInit), kKeySize);
  if (!ri) return base::Fail(ri.error());
  return DirectionKeys{std::move(*ir), std::move(*ri)};
}

std::array<std::uint8_t, 12> NonceFor(std::uint64_t counter) {
  // The first four bytes stay zero and the counter fills the other eight, so different counters
  // give different nonces.
  std::array<std::uint8_t, 12> n{};
  base::PutU64(n.data() + 4, counter);
  return n;
}

}  // namespace detail

base::Result<ConnPtr> Initiate(base::StreamPtr stream, base::ByteSpan local, base::ByteSpan peer) {
  if (auto v = validate(local, peer); !v) return base::Fail(v.error());
  auto eph = crypto::X25519Generate();
  if (!eph) return base::Fail(eph.error());
  base::ByteSpan myID = local.subspan(32, 32);

  base::Bytes hello(eph->public_key.begin(), eph->public_key.end());
  hello.insert(hello.end(), myID.begin(), myID.end());
  if (auto w = base::WriteAll(*stream, hello); !w)
    return base::Failf("securechan: write hello: {}", w.error());

  std::array<std::uint8_t, kResponderHelloSize> peerHello;
  if (auto r = base::ReadFull(*stream, peerHello); !r) {
    return base::Failf("securechan: read peer hello: {}", r.error());
  }
  base::ByteSpan peerEph(peerHello.data(), 32);
  base::ByteSpan peerID(peerHello.data() + 32, 32);
  base::ByteSpan peerSig(peerHello.data() + 64, 64);
  // The key is compared before its signature is looked at, since a valid signature by some other
  // identity proves nothing here.
  if (auto p = requireExpectedPeer(peerID, peer); !p) return base::Fail(p.error());

  auto h = detail::TranscriptHash(eph->public_key, peerEph, myID, peerID);
  if (!crypto::Ed25519Verify(peerID, signedMessage(kResponderLabel, h), peerSig)) {
    return base::Fail(base::Error("securechan: peer (responder) signature is invalid"));
  }
  // Signed only after the responder's signature has verified; a failed check sends nothing more.
  auto sig = crypto::Ed25519Sign(local, signedMessage(kInitiatorLabel, h));
  if (!sig) return base::Fail(sig.error());
  if (auto w = base::WriteAll(*stream, *sig); !w) return base::Failf("securechan: write auth: {}", w.error());
  return finish(std::move(stream), eph->private_key, peerEph, h, true);
}

base::Result<ConnPtr> Respond(base::StreamPtr stream, base::ByteSpan local, base::ByteSpan peer) {
  if (auto v = validate(local, peer); !v) return base::Fail(v.error());
  auto eph = crypto::X25519Generate();
  if (!eph) return base::Fail(eph.error());
  base::ByteSpan myID = local.subspan(32, 32);

  std::array<std::uint8_t, kInitiatorHelloSize> peerHello;
  if (auto r = base::ReadFull(*stream, peerHello); !r) {
    return base::Failf("securechan: read peer hello: {}", r.error());
  }
  base::ByteSpan peerEph(peerHello.data(), 32);
  base::ByteSpan peerID(peerHello.data() + 32, 32);
  // Nothing is signed or sent for a peer we were not told to expect.
  if (auto p = requireExpectedPeer(peerID, peer); !p) return base::Fail(p.error());

  // Here the peer is the initiator, so its keys go first. Swapping them would give another hash,
  // and neither signature would verify.
  auto h = detail::TranscriptHash(peerEph, eph->public_key, peerID, myID);
  auto sig = crypto::Ed25519Sign(local, signedMessage(kResponderLabel, h));
  if (!sig) return base::Fail(sig.error());
  base::Bytes hello(eph->public_key.begin(), eph->public_key.end());
  hello.insert(hello.end(), myID.begin(), myID.end());
  hello.insert(hello.end(), sig->begin(), sig->end());
  if (auto w = base::WriteAll(*stream, hello); !w)
    return base::Failf("securechan: write hello: {}", w.error());

  std::array<std::uint8_t, kAuthSize> auth;
  if (auto r = base::ReadFull(*stream, auth); !r)
    return base::Failf("securechan: read peer auth: {}", r.error());
  // The transcript holds the ephemeral key made for this call, so a signature from another
  // handshake does not fit.
  if (!crypto::Ed25519Verify(peerID, signedMessage(kInitiatorLabel, h), auth)) {
    return base::Fail(base::Error("securechan: peer (initiator) signature is invalid"));
  }
  return finish(std::move(stream), eph->private_key, peerEph, h, false);
}

base::Result<ConnPtr> Initiate(base::StreamPtr stream, const Config& cfg) {
  return Initiate(std::move(stream), cfg.Local, cfg.Peer);
}

base::Result<ConnPtr> Respond(base::StreamPtr stream, const Config& cfg) {
  return Respond(std::move(stream), cfg.Local, cfg.Peer);
}

// ---- Conn --------------------------------------------------------------

Conn::Conn(Private, base::StreamPtr rw, crypto::Aes256Gcm send, crypto::Aes256Gcm recv, std::uint64_t sendCtr,
           std::uint64_t recvCtr)
    : rw_(std::move(rw)),
      send_(std::move(send)),
      recv_(std::move(recv)),
      sendCtr_(sendCtr),
      recvCtr_(recvCtr) {}

// One end's sendCtr has to equal the other's recvCtr, just as the keys have to be crossed;
// otherwise the first record already fails to open.
base::Result<ConnPtr> Conn::WithKeys(base::StreamPtr rw, base::ByteSpan sendKey, base::ByteSpan recvKey,
                                     std::uint64_t sendCtr, std::uint64_t recvCtr) {
  auto s = crypto::Aes256Gcm::New(sendKey);
  if (!s) return base::Fail(s.error());
  auto r = crypto::Aes256Gcm::New(recvKey);
  if (!r) return base::Fail(r.error());
  return std::make_shared<Conn>(Private{}, std::move(rw), std::move(*s), std::move(*r), sendCtr, recvCtr);
}

base::Status Conn::Close() { return rw_->Close(); }

base::Result<size_t> Conn::Write(base::ByteSpan data) {
  // Allocated on the first write and kept. Write works in out_ and sendCtr_, which reading does
  // not touch, but two writes at once would mix their records.
  if (out_.empty()) out_.resize(4 + kMaxSealed);
  // Empty data skips the loop: no record is sent and no counter value is used. Longer data is cut
  // into records of at most kMaxPlaintext.
  for (size_t off = 0; off < data.size(); off += kMaxPlaintext) {
    if (sendCtr_ == kLastCounter) return base::Fail(base::Error("securechan: send counter exhausted"));
    // The number is spent even if sealing or writing fails afterwards, so no nonce is used twice.
    auto nonce = detail::NonceFor(sendCtr_++);
    base::ByteSpan chunk = data.subspan(off, std::min(kMaxPlaintext, data.size() - off));
    size_t sealed = chunk.size() + crypto::kGcmTagSize;
    if (auto s = send_.SealInto(nonce, chunk, {}, base::MutableByteSpan(out_.data() + 4, sealed)); !s) {
      return base::Fail(s.error());
    }
    base::PutU32(out_.data(), static_cast<std::uint32_t>(sealed));
    // The length and the sealed bytes in one write: one send per record.
    if (auto w = base::WriteAll(*rw_, base::ByteSpan(out_.data(), 4 + sealed)); !w)
      return base::Fail(w.error());
  }
  return data.size();
}

// Makes at least `need` unread bytes available in in_. An end of the stream
// before them is ErrEOF at a record boundary, ErrUnexpectedEOF inside one.
base::Status Conn::fill(size_t need, bool inRecord) {
  if (inEnd_ - inPos_ >= need) return {};
  // Room for two full records lets one read bring in more than was asked for, and any single
  // record fits after a move to the front.
  if (in_.size() < 4 + kMaxSealed) in_.resize(2 * (4 + kMaxSealed));
  // All read: the next read starts at the front, so that a record is not
  // split at the end of the buffer and moved to its front afterwards.
  if (inPos_ == inEnd_) inPos_ = inEnd_ = 0;
  // Unread bytes are moved only when the wanted amount would not fit behind them.
  if (in_.size() - inPos_ < need) {
    std::copy(in_.begin() + static_cast<std::ptrdiff_t>(inPos_),
              in_.begin() + static_cast<std::ptrdiff_t>(inEnd_), in_.begin());
    inEnd_ -= inPos_;
    inPos_ = 0;
  }
  while (inEnd_ - inPos_ < need) {
    auto n = rw_->Read(base::MutableByteSpan(in_.data() + inEnd_, in_.size() - inEnd_));
    if (!n) {
      // Leftover bytes also mean a broken record: if two of the four length bytes have arrived,
      // the end is not a clean one.
      if (base::Is(n.error(), base::ErrEOF) && (inRecord || inEnd_ > inPos_)) {
        return base::Fail(base::ErrUnexpectedEOF);
      }
      return base::Fail(n.error());
    }
    inEnd_ += *n;
  }
  return {};
}

base::Result<size_t> Conn::readRecord(base::MutableByteSpan direct) {
  if (auto r = fill(4, false); !r) return base::Fail(r.error());
  std::uint32_t n = base::GetU32(in_.data() + inPos_);
  // Checked before waiting for the body: the upper bound is what keeps 4 + n within in_.
  if (n < kMinSealed || n > kMaxSealed) return base::Failf("securechan: bogus record length {}", n);
  // The length promised more: an end of the stream now breaks a record.
  if (auto r = fill(4 + n, true); !r) return base::Fail(r.error());
  // Taken only now, because the fill above may have moved the bytes within in_.
  base::ByteSpan sealed(in_.data() + inPos_ + 4, n);
  inPos_ += 4 + n;
  if (recvCtr_ == kLastCounter) return base::Fail(base::Error("securechan: recv counter exhausted"));
  // The record is used up and its number spent before it is opened, whether or not that succeeds.
  auto nonce = detail::NonceFor(recvCtr_++);
  size_t plain = n - crypto::kGcmTagSize;
  // A record that fits is opened right in the caller's buffer, which saves a copy; a larger one
  // goes through readBuf_ and is handed out in pieces.
  bool straight = plain <= direct.size();
  if (!straight && readBuf_.size() < kMaxPlaintext) readBuf_.resize(kMaxPlaintext);
  auto o = recv_.OpenInto(nonce, sealed, {}, straight ? direct : base::MutableByteSpan(readBuf_));
  if (!o) return base::Failf("securechan: record failed authentication: {}", o.error());
  if (straight) return *o;
  readOff_ = 0;
  readLen_ = *o;
  // Zero does not mean the end: Read sees readOff_ below readLen_ and serves the bytes from
  // readBuf_.
  return 0;
}

base::Result<size_t> Conn::Read(base::MutableByteSpan buf) {
  // Answered before touching the stream, so an empty buffer cannot block.
  if (buf.empty()) return 0;
  // A record without plaintext hands out nothing; wait for the next one.
  while (readOff_ == readLen_) {
    auto r = readRecord(buf);
    if (!r) return base::Fail(r.error());
    if (*r > 0) return *r;
  }
  // Serves what is left of a record too large for the buffer: 200 bytes read 64 at a time come as
  // 64, 64, 64 and 8, and only then is the next record read.
  size_t n = std::min(buf.size(), readLen_ - readOff_);
  std::copy_n(readBuf_.begin() + static_cast<std::ptrdiff_t>(readOff_), n, buf.begin());
  readOff_ += n;
  return n;
}

}  // namespace vantrel::securechan
