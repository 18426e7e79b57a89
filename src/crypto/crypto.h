// Thin wrappers over libgcrypt: the same code on every target.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace vantrel::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Initialises libgcrypt once (thread-safe; every call below does it too).
void Init();

// Fills `out` from the system's secure random source.
base::Status RandomBytes(std::span<std::uint8_t> out);
base::Result<Bytes> Random(size_t n);

// SHA-256.
std::array<std::uint8_t, 32> Sha256(ByteSpan data);
// Incremental SHA-256.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(ByteSpan data);
  std::array<std::uint8_t, 32> Finish();

 private:
  void* h_ = nullptr;
};

std::array<std::uint8_t, 32> HmacSha256(ByteSpan key, ByteSpan data);
// HKDF-SHA-256 (RFC 5869): extract with salt, expand with info to `length`
// bytes (at most 255 * 32).
base::Result<Bytes> Hkdf(ByteSpan secret, ByteSpan salt, ByteSpan info, size_t length);

// Ed25519 (RFC 8032). A private key is 64 bytes: the 32-byte seed followed
// by the 32-byte public key.
struct Ed25519KeyPair {
  std::array<std::uint8_t, 32> public_key;
  std::array<std::uint8_t, 64> private_key;
};
base::Result<Ed25519KeyPair> Ed25519Generate();
// The key pair of a 32-byte seed.
base::Result<Ed25519KeyPair> Ed25519FromSeed(ByteSpan seed);
// Fails when the private key is not 64 bytes.
base::Result<std::array<std::uint8_t, 64>> Ed25519Sign(ByteSpan private_key, ByteSpan message);
// False for a bad signature, a bad key or wrong lengths.
bool Ed25519Verify(ByteSpan public_key, ByteSpan message, ByteSpan signature);

// X25519 (RFC 7748).
struct X25519KeyPair {
  std::array<std::uint8_t, 32> public_key;
  std::array<std::uint8_t, 32> private_key;
};
base::Result<X25519KeyPair> X25519Generate();
base::Result<std::array<std::uint8_t, 32>> X25519PublicKey(ByteSpan private_key);
// The shared secret; fails on wrong lengths and on an all-zero result
// (a low-order peer key).
base::Result<std::array<std::uint8_t, 32>> X25519(ByteSpan private_key, ByteSpan peer_public);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the
// ciphertext.
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
class Aes256Gcm {
 public:
  // Fails when the key is not 32 bytes.
  static base::Result<Aes256Gcm> New(ByteSpan key);
  Aes256Gcm(Aes256Gcm&&) noexcept;
  Aes256Gcm& operator=(Aes256Gcm&&) noexcept;
  ~Aes256Gcm();
  // ciphertext ‖ tag.
  base::Result<Bytes> Seal(ByteSpan nonce, ByteSpan plaintext, ByteSpan aad = {});
  // Appends to `out` instead of allocating (for hot paths).
  base::Status SealTo(ByteSpan nonce, ByteSpan plaintext, ByteSpan aad, Bytes& out);
  // Fails ("crypto: message authentication failed") on any tampering.
  base::Result<Bytes> Open(ByteSpan nonce, ByteSpan sealed, ByteSpan aad = {});
  base::Status OpenTo(ByteSpan nonce, ByteSpan sealed, ByteSpan aad, Bytes& out);

  // Span forms for buffers the caller keeps: nothing is allocated or
  // zero-filled. SealInto writes ciphertext ‖ tag to the first
  // plaintext.size() + 16 bytes of `out`, which may begin at the plaintext
  // itself (sealing in place); a shorter `out` is an error.
  base::Status SealInto(ByteSpan nonce, ByteSpan plaintext, ByteSpan aad, std::span<std::uint8_t> out);
  // OpenInto writes the plaintext (sealed.size() - 16 bytes) to the start of
  // `out`, which may begin at `sealed` itself, and returns its size. On a
  // failed authentication those bytes are wiped before the error returns.
  base::Result<size_t> OpenInto(ByteSpan nonce, ByteSpan sealed, ByteSpan aad, std::span<std::uint8_t> out);

 private:
  Aes256Gcm() = default;
  void* h_ = nullptr;
};

// Compares in time that does not depend on where the inputs differ.
bool ConstantTimeEqual(ByteSpan a, ByteSpan b);

}  // namespace vantrel::crypto
