// The secure channel: turns a byte stream through the untrusted relay into
// a mutually authenticated, encrypted byte stream between two computers that
// know each other's long-term Ed25519 identity key.
//
// Handshake (no length prefixes):
//   initiator → responder: ephemeral X25519 public key, Ed25519 identity (64 bytes)
//   responder → initiator: ephemeral key, identity, signature over the transcript (128)
//   initiator → responder: signature over the transcript (64)
// Each side accepts only the one peer identity it was given ("pinned"); the
// responder checks it before it signs or sends anything. A fresh X25519
// agreement per connection gives forward secrecy; HKDF-SHA-256 derives one
// AES-256-GCM key per direction.
//
// Records: a 4-byte big-endian length L (16..65552) and L bytes of
// ciphertext and tag, at most 64 KiB of plaintext each; the nonce is the
// record counter of its direction, so a replayed, reordered, dropped or
// altered record fails authentication.
//
// A Conn may be read by one task while another writes; two readers or two
// writers at once are not allowed. Any error leaves it unusable in practice
// (counters have moved or the stream is broken): make a new one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/stream.h"
#include "crypto/crypto.h"

namespace vantrel::securechan {

inline constexpr size_t kMaxPlaintext = 65536;
inline constexpr size_t kMinSealed = crypto::kGcmTagSize;
inline constexpr size_t kMaxSealed = kMaxPlaintext + crypto::kGcmTagSize;
inline constexpr size_t kInitiatorHelloSize = 64;
inline constexpr size_t kResponderHelloSize = 128;
inline constexpr size_t kAuthSize = 64;

struct Config {
  base::Bytes Local;  // 64-byte Ed25519 private key (seed, then public key)
  base::Bytes Peer;   // the only accepted peer identity, 32 bytes
};

class Conn final : public base::Stream {
 public:
  // Returns at least one byte of plaintext, or the error of the stream or
  // the record as it is (base::ErrEOF for a stream that ended between
  // records).
  base::Result<size_t> Read(base::MutableByteSpan buf) override;
  // Seals buf in records of at most 64 KiB; an error stops at once.
  base::Result<size_t> Write(base::ByteSpan buf) override;
  // Closes the underlying stream.
  base::Status Close() override;

  // A connection with the given direction keys and counters, without a
  // handshake: for tests, fuzzing and benchmarks.
  static base::Result<std::shared_ptr<Conn>> WithKeys(base::StreamPtr rw, base::ByteSpan sendKey,
                                                      base::ByteSpan recvKey, std::uint64_t sendCtr = 0,
                                                      std::uint64_t recvCtr = 0);

 private:
  struct Private {};

 public:
  Conn(Private, base::StreamPtr rw, crypto::Aes256Gcm send, crypto::Aes256Gcm recv, std::uint64_t sendCtr,
       std::uint64_t recvCtr);

 private:
  // Reads and opens one record: straight into `direct` when its plaintext
  // fits there (returns its size), otherwise into readBuf_ (returns 0).
  base::Result<size_t> readRecord(base::MutableByteSpan direct);
  base::Status fill(size_t need, bool inRecord);

  base::StreamPtr rw_;
  crypto::Aes256Gcm send_;
  crypto::Aes256Gcm recv_;
  std::uint64_t sendCtr_;
  std::uint64_t recvCtr_;
  // Plaintext of the last record not yet handed out, [readOff_, readLen_)
  // of a buffer of 64 KiB allocated once.
  base::Bytes readBuf_;
  size_t readOff_ = 0;
  size_t readLen_ = 0;
  // Bytes read from rw_ and not yet used, [inPos_, inEnd_): reading ahead
  // takes several records per read of the stream when they are there.
  base::Bytes in_;
  size_t inPos_ = 0;
  size_t inEnd_ = 0;
  // The record being written, [length | ciphertext | tag], sent with one
  // write; allocated once.
  base::Bytes out_;
};

using ConnPtr = std::shared_ptr<Conn>;

// The initiator's side of the handshake (the technician, relay role "I").
base::Result<ConnPtr> Initiate(base::StreamPtr stream, base::ByteSpan local, base::ByteSpan peer);
base::Result<ConnPtr> Initiate(base::StreamPtr stream, const Config& cfg);
// The responder's side (the shop, relay role "R").
base::Result<ConnPtr> Respond(base::StreamPtr stream, base::ByteSpan local, base::ByteSpan peer);
base::Result<ConnPtr> Respond(base::StreamPtr stream, const Config& cfg);

namespace detail {
// SHA-256 of the initiator's and responder's ephemeral keys, then the
// initiator's and responder's identities.
std::array<std::uint8_t, 32> TranscriptHash(base::ByteSpan initEph, base::ByteSpan respEph,
                                            base::ByteSpan initID, base::ByteSpan respID);
struct DirectionKeys {
  base::Bytes initToResp;
  base::Bytes respToInit;
};
base::Result<DirectionKeys> DeriveKeys(base::ByteSpan shared, base::ByteSpan transcript);
// 4 zero bytes, then the counter big-endian.
std::array<std::uint8_t, 12> NonceFor(std::uint64_t counter);
}  // namespace detail

}  // namespace vantrel::securechan
