/*
 * Wraps libgcrypt behind byte spans and Result values: random bytes, SHA-256, HMAC, HKDF, Ed25519,
 * X25519 and AES-256-GCM. The free functions that need the library run Init themselves or through
 * a helper, and the hasher and cipher objects do so when they are made. The larger operations rest
 * on the smaller ones: Hkdf on HmacSha256, key generation on RandomBytes, and the Seal and Open
 * families on SealInto and OpenInto. Lengths of keys and nonces are checked here, before the
 * library sees them.
 */
#include "crypto/crypto.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace vantrel::crypto {

namespace {

// libgcrypt's Windows entropy gatherer prints a note about disk statistics
// on first use; the program's output is not the place for it. Real errors
// still go to standard error.
void LogHandler(void*, int level, const char* fmt, va_list ap) {
  // Levels rise with severity: info (10) and warnings (20) are dropped, errors (30) and fatal
  // errors (40) are printed.
  if (level < GCRY_LOG_ERROR) return;
  std::vfprintf(stderr, fmt, ap);
}

base::Error GcryError(const char* what, gcry_error_t err) {
  return base::Errorf("crypto: {}: {}", what, gcry_strerror(err));
}

// A scope guard for s-expressions.
struct Sexp {
  // Null until a build or lookup succeeds, so an early return releases only what exists. Don't
  // copy a Sexp: both copies would release the same expression.
  gcry_sexp_t s = nullptr;
  ~Sexp() {
    if (s) gcry_sexp_release(s);
  }
};

// The bytes of the first value after `token` in `s`, as stored.
bool TokenData(gcry_sexp_t s, const char* token, std::vector<std::uint8_t>& out) {
  Sexp t;
  t.s = gcry_sexp_find_token(s, token, 0);
  if (!t.s) return false;
  size_t len = 0;
  // Element 0 is the token's own name, element 1 its value. The pointer leads into t, so the bytes
  // are copied before t is released on return.
  const char* d = gcry_sexp_nth_data(t.s, 1, &len);
  if (!d) return false;
  out.assign(d, d + len);
  return true;
}

// EdDSA signature halves come back as opaque strings of their exact width.
bool Fixed(const std::vector<std::uint8_t>& v, size_t n) { return v.size() == n; }

}  // namespace

// Safe to call from several threads: call_once makes late comers wait until the setup is complete.
// The log handler goes in first so that it also covers messages from the steps after it.
// gcry_check_version initialises the library, and secure memory has to be switched off before
// initialisation is declared finished; keys therefore live in ordinary memory.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_set_log_handler(LogHandler, nullptr);
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// gcry_randomize returns nothing, so the status is always success; an empty span skips the call.
base::Status RandomBytes(std::span<std::uint8_t> out) {
  Init();
  if (!out.empty()) gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
  return {};
}

base::Result<Bytes> Random(size_t n) {
  Bytes b(n);
  auto st = RandomBytes(b);
  if (!st) return base::Fail(st.error());
  return b;
}

std::array<std::uint8_t, 32> Sha256(ByteSpan data) {
  Init();
  std::array<std::uint8_t, 32> out{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), data.data(), data.size());
  return out;
}

// The handle is stored untyped and cast back at each use.
Sha256Hasher::Sha256Hasher() {
  Init();
  gcry_md_hd_t h = nullptr;
  gcry_md_open(&h, GCRY_MD_SHA256, 0);
  h_ = h;
}

Sha256Hasher::~Sha256Hasher() {
  if (h_) gcry_md_close(static_cast<gcry_md_hd_t>(h_));
}

void Sha256Hasher::Update(ByteSpan data) {
  gcry_md_write(static_cast<gcry_md_hd_t>(h_), data.data(), data.size());
}

// gcry_md_read finalises the hash, so no Update may follow. The digest belongs to the handle,
// hence the copy.
std::array<std::uint8_t, 32> Sha256Hasher::Finish() {
  std::array<std::uint8_t, 32> out{};
  const unsigned char* d = gcry_md_read(static_cast<gcry_md_hd_t>(h_), GCRY_MD_SHA256);
  std::memcpy(out.data(), d, out.size());
  return out;
}

std::array<std::uint8_t, 32> HmacSha256(ByteSpan key, ByteSpan data) {
  Init();
  std::array<std::uint8_t, 32> out{};
  gcry_md_hd_t h = nullptr;
  gcry_md_open(&h, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC);
  // An empty key is valid HMAC; libgcrypt wants a non-null pointer for it.
  static const std::uint8_t kEmpty = 0;
  gcry_md_setkey(h, key.empty() ? &kEmpty : key.data(), key.size());
  gcry_md_write(h, data.data(), data.size());
  // The result lives inside the handle and must be copied out before gcry_md_close.
  std::memcpy(out.data(), gcry_md_read(h, GCRY_MD_SHA256), out.size());
  gcry_md_close(h);
  return out;
}

// Derives `length` bytes from a secret, following RFC 5869. The block counter is a single byte
// starting at 1, which caps the output at 255 blocks of 32, or 8160 bytes. A length of zero gives
// an empty result.
base::Result<Bytes> Hkdf(ByteSpan secret, ByteSpan salt, ByteSpan info, size_t length) {
  if (length > 255 * 32) return base::Failf("crypto: hkdf: length {} too large", length);
  // Extract: PRK = HMAC(salt, IKM); an absent salt is 32 zero bytes.
  std::array<std::uint8_t, 32> zero{};
  auto prk = HmacSha256(salt.empty() ? ByteSpan(zero) : salt, secret);
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  Bytes out;
  out.reserve(length);
  Bytes block;
  std::array<std::uint8_t, 32> t{};
  // Zero for the first round only, so T(1) covers just info and the counter; later rounds put the
  // whole previous block in front.
  size_t tlen = 0;
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    block.assign(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(tlen));
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = HmacSha256(prk, block);
    tlen = t.size();
    // The last block is cut to fit: for a length of 42, round one gives 32 bytes and round two 10.
    size_t take = std::min(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

// ---- Ed25519 ---------------------------------------------------------

base::Result<Ed25519KeyPair> Ed25519FromSeed(ByteSpan seed) {
  // Works out the public key from the seed with libgcrypt's curve arithmetic. The private key it
  // returns is the seed followed by the public key, 64 bytes, which is the form Ed25519Sign takes
  // apart again.
  Init();
  if (seed.size() != 32) return base::Failf("crypto: ed25519 seed must be 32 bytes, got {}", seed.size());
  // a = clamp(SHA-512(seed)[0:32]) read little-endian; public key = a·B.
  std::uint8_t h[64];
  gcry_md_hash_buffer(GCRY_MD_SHA512, h, seed.data(), seed.size());
  // Clamping clears the three lowest bits, making the scalar a multiple of the cofactor 8, then
  // clears the top bit and sets the one below it. A first byte of 0xff becomes 0xf8; a last byte
  // of 0x00 becomes 0x40.
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  std::uint8_t be[32];
  // GCRYMPI_FMT_USG reads big-endian, so the little-endian scalar is reversed: be[0] takes h[31].
  for (int i = 0; i < 32; ++i) be[i] = h[31 - i];
  gcry_mpi_t a = nullptr;
  gcry_error_t err = gcry_mpi_scan(&a, GCRYMPI_FMT_USG, be, sizeof be, nullptr);
  if (err) return base::Fail(GcryError("ed25519 scalar", err));
  gcry_ctx_t ctx = nullptr;
  err = gcry_mpi_ec_new(&ctx, nullptr, "Ed25519");
  if (err) {
    gcry_mpi_release(a);
    return base::Fail(GcryError("ed25519 curve", err));
  }
  // The final 1 asks for a copy, which this function owns and must release, as with qe below.
  gcry_mpi_point_t g = gcry_mpi_ec_get_point("g", ctx, 1);
  gcry_mpi_point_t q = gcry_mpi_point_new(0);
  gcry_mpi_ec_mul(q, a, g, ctx);
  // The product has to be stored in the context as "q", because "q@eddsa" encodes the context's
  // own point into the compressed 32-byte form.
  gcry_mpi_ec_set_point("q", q, ctx);
  gcry_mpi_t qe = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  Ed25519KeyPair kp{};
  bool ok = false;
  if (qe) {
    unsigned int nbits = 0;
    const void* p = gcry_mpi_get_opaque(qe, &nbits);
    // Any other width leaves ok false. The failure is reported only after the releases below, so
    // both outcomes free the same objects.
    if (p && nbits == 256) {
      std::memcpy(kp.public_key.data(), p, 32);
      ok = true;
    }
    gcry_mpi_release(qe);
  }
  gcry_mpi_point_release(q);
  gcry_mpi_point_release(g);
  gcry_ctx_release(ctx);
  gcry_mpi_release(a);
  std::memset(h, 0, sizeof h);
  if (!ok) return base::Failf("crypto: ed25519: cannot encode the public key");
  std::memcpy(kp.private_key.data(), seed.data(), 32);
  std::memcpy(kp.private_key.data() + 32, kp.public_key.data(), 32);
  return kp;
}

base::Result<Ed25519KeyPair> Ed25519Generate() {
  std::array<std::uint8_t, 32> seed{};
  auto st = RandomBytes(seed);
  if (!st) return base::Fail(st.error());
  auto kp = Ed25519FromSeed(seed);
  seed.fill(0);
  return kp;
}

// Returns R followed by S, 64 bytes. The key must have the layout made by Ed25519FromSeed.
base::Result<std::array<std::uint8_t, 64>> Ed25519Sign(ByteSpan private_key, ByteSpan message) {
  Init();
  if (private_key.size() != 64) {
    return base::Failf("crypto: ed25519 private key must be 64 bytes, got {}", private_key.size());
  }
  Sexp key, data, sig;
  // Each %b consumes a length and a pointer. q is the public half at offset 32; d is the seed at
  // offset 0, not the clamped scalar, since libgcrypt hashes the seed itself under the eddsa flag.
  gcry_error_t err =
      gcry_sexp_build(&key.s, nullptr, "(private-key (ecc (curve Ed25519)(flags eddsa)(q %b)(d %b)))", 32,
                      private_key.data() + 32, 32, private_key.data());
  if (err) return base::Fail(GcryError("ed25519 key", err));
  // The message goes in whole, not as a digest: EdDSA does its own SHA-512 hashing. An empty
  // message gets a non-null pointer.
  err = gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa)(hash-algo sha512)(value %b))",
                        static_cast<int>(message.size()),
                        message.empty() ? "" : reinterpret_cast<const char*>(message.data()));
  if (err) return base::Fail(GcryError("ed25519 data", err));
  err = gcry_pk_sign(&sig.s, data.s, key.s);
  if (err) return base::Fail(GcryError("ed25519 sign", err));
  std::vector<std::uint8_t> r, s;
  // The halves are copied to fixed offsets below, so anything but exactly 32 bytes each is
  // refused.
  if (!TokenData(sig.s, "r", r) || !TokenData(sig.s, "s", s) || !Fixed(r, 32) || !Fixed(s, 32)) {
    return base::Failf("crypto: ed25519 sign: unexpected signature form");
  }
  std::array<std::uint8_t, 64> out{};
  std::memcpy(out.data(), r.data(), 32);
  std::memcpy(out.data() + 32, s.data(), 32);
  return out;
}

// False covers wrong lengths, input libgcrypt cannot build or use, and a signature that doesn't
// match; the caller cannot tell these apart.
bool Ed25519Verify(ByteSpan public_key, ByteSpan message, ByteSpan signature) {
  Init();
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Sexp key, data, sig;
  if (gcry_sexp_build(&key.s, nullptr, "(public-key (ecc (curve Ed25519)(flags eddsa)(q %b)))", 32,
                      public_key.data())) {
    return false;
  }
  if (gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()),
                      message.empty() ? "" : reinterpret_cast<const char*>(message.data()))) {
    return false;
  }
  // Splits the signature as Ed25519Sign joined it: R from bytes 0 to 31, S from 32 to 63.
  if (gcry_sexp_build(&sig.s, nullptr, "(sig-val (eddsa (r %b)(s %b)))", 32, signature.data(), 32,
                      signature.data() + 32)) {
    return false;
  }
  return gcry_pk_verify(sig.s, data.s, key.s) == 0;
}

// ---- X25519 ----------------------------------------------------------

base::Result<std::array<std::uint8_t, 32>> X25519(ByteSpan private_key, ByteSpan peer_public) {
  // Computes the shared secret of the two keys. It is the raw curve output, with no key derivation
  // applied.
  Init();
  if (private_key.size() != 32 || peer_public.size() != 32) {
    return base::Failf("crypto: x25519 keys must be 32 bytes");
  }
  std::array<std::uint8_t, 32> out{};
  gcry_error_t err =
      gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), private_key.data(), peer_public.data());
  if (err) return base::Fail(GcryError("x25519", err));
  // A low-order peer key makes the product all zeros whatever the private key is, so the secret
  // would be known in advance. OR-ing every byte together avoids stopping at the first non-zero
  // one.
  std::uint8_t acc = 0;
  for (auto b : out) acc |= b;
  if (acc == 0) return base::Failf("crypto: x25519: low-order peer key");
  return out;
}

base::Result<std::array<std::uint8_t, 32>> X25519PublicKey(ByteSpan private_key) {
  Init();
  if (private_key.size() != 32) return base::Failf("crypto: x25519 keys must be 32 bytes");
  std::array<std::uint8_t, 32> out{};
  // A null point stands for the curve's base point, which turns the multiplication into public key
  // derivation.
  gcry_error_t err = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), private_key.data(), nullptr);
  if (err) return base::Fail(GcryError("x25519", err));
  return out;
}

base::Result<X25519KeyPair> X25519Generate() {
  X25519KeyPair kp{};
  auto st = RandomBytes(kp.private_key);
  if (!st) return base::Fail(st.error());
  auto pub = X25519PublicKey(kp.private_key);
  if (!pub) return base::Fail(pub.error());
  kp.public_key = *pub;
  return kp;
}

// ---- AES-256-GCM -----------------------------------------------------

base::Result<Aes256Gcm> Aes256Gcm::New(ByteSpan key) {
  // Sets the key once; the object can then handle many messages, each with its own nonce. Every
  // operation changes state in the handle, so one object must not be used by two threads at the
  // same time.
  Init();
  if (key.size() != 32) return base::Failf("crypto: aes-256-gcm key must be 32 bytes, got {}", key.size());
  gcry_cipher_hd_t h = nullptr;
  gcry_error_t err = gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0);
  if (err) return base::Fail(GcryError("aes-256-gcm", err));
  err = gcry_cipher_setkey(h, key.data(), key.size());
  // No object owns the handle yet, so it is closed by hand here.
  if (err) {
    gcry_cipher_close(h);
    return base::Fail(GcryError("aes-256-gcm key", err));
  }
  Aes256Gcm c;
  c.h_ = h;
  return c;
}

// The source is left with a null handle, which its destructor skips; it must not seal or open
// afterwards.
Aes256Gcm::Aes256Gcm(Aes256Gcm&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}

Aes256Gcm& Aes256Gcm::operator=(Aes256Gcm&& o) noexcept {
  // Without this test a self-move would close the handle it is about to keep.
  if (this != &o) {
    if (h_) gcry_cipher_close(static_cast<gcry_cipher_hd_t>(h_));
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

Aes256Gcm::~Aes256Gcm() {
  if (h_) gcry_cipher_close(static_cast<gcry_cipher_hd_t>(h_));
}

// Writes the ciphertext and then the 16-byte tag, so 100 bytes of plaintext need at least 116 in
// `out`. The additional data is authenticated but not written. `out` may start at the same address
// as the plaintext.
base::Status Aes256Gcm::SealInto(ByteSpan nonce, ByteSpan plaintext, ByteSpan aad,
                                 std::span<std::uint8_t> out) {
  if (nonce.size() != kGcmNonceSize) return base::Failf("crypto: gcm nonce must be 12 bytes");
  if (out.size() < plaintext.size() + kGcmTagSize) return base::Failf("crypto: gcm output buffer too small");
  auto h = static_cast<gcry_cipher_hd_t>(h_);
  // Setting the nonce also starts a new message on the reused handle, so it comes first, and the
  // additional data must be fed before any plaintext. The caller must never repeat a nonce under
  // one key, as GCM loses its protection then.
  gcry_error_t err = gcry_cipher_setiv(h, nonce.data(), nonce.size());
  if (!err && !aad.empty()) err = gcry_cipher_authenticate(h, aad.data(), aad.size());
  if (!err) {
    gcry_cipher_final(h);
    if (plaintext.data() == out.data()) {
      // A null input of length zero tells libgcrypt to work on the output buffer itself.
      err = gcry_cipher_encrypt(h, out.data(), plaintext.size(), nullptr, 0);  // in place
    } else {
      err = gcry_cipher_encrypt(h, out.data(), plaintext.size(),
                                plaintext.empty() ? nullptr : plaintext.data(), plaintext.size());
    }
  }
  if (!err) err = gcry_cipher_gettag(h, out.data() + plaintext.size(), kGcmTagSize);
  if (err) return base::Fail(GcryError("gcm seal", err));
  return {};
}

// Appends to `out`: with 5 bytes there and 10 of plaintext, it grows to 31 and the sealed message
// starts at offset 5. A failure restores the old size. The plaintext and additional data must not
// point into `out`, because the resize may move its storage.
base::Status Aes256Gcm::SealTo(ByteSpan nonce, ByteSpan plaintext, ByteSpan aad, Bytes& out) {
  size_t start = out.size();
  out.resize(start + plaintext.size() + kGcmTagSize);
  auto st = SealInto(nonce, plaintext, aad, std::span<std::uint8_t>(out).subspan(start));
  if (!st) out.resize(start);
  return st;
}

base::Result<Bytes> Aes256Gcm::Seal(ByteSpan nonce, ByteSpan plaintext, ByteSpan aad) {
  Bytes out;
  auto st = SealTo(nonce, plaintext, aad, out);
  if (!st) return base::Fail(st.error());
  return out;
}

// Returns the plaintext's length, 16 less than the sealed length. A message of exactly 16 bytes is
// a tag alone and opens as empty; a shorter one fails with the same text as a wrong tag.
base::Result<size_t> Aes256Gcm::OpenInto(ByteSpan nonce, ByteSpan sealed, ByteSpan aad,
                                         std::span<std::uint8_t> out) {
  if (nonce.size() != kGcmNonceSize) return base::Failf("crypto: gcm nonce must be 12 bytes");
  if (sealed.size() < kGcmTagSize) return base::Failf("crypto: message authentication failed");
  size_t n = sealed.size() - kGcmTagSize;
  if (out.size() < n) return base::Failf("crypto: gcm output buffer too small");
  auto h = static_cast<gcry_cipher_hd_t>(h_);
  gcry_error_t err = gcry_cipher_setiv(h, nonce.data(), nonce.size());
  if (!err && !aad.empty()) err = gcry_cipher_authenticate(h, aad.data(), aad.size());
  if (!err) {
    gcry_cipher_final(h);
    if (sealed.data() == out.data()) {
      err = gcry_cipher_decrypt(h, out.data(), n, nullptr, 0);  // in place
    } else {
      err = gcry_cipher_decrypt(h, out.data(), n, n == 0 ? nullptr : sealed.data(), n);
    }
  }
  // In place, the tag still sits right after the plaintext.
  if (!err) err = gcry_cipher_checktag(h, sealed.data() + n, kGcmTagSize);
  if (err) {
    // Never hand out plaintext that failed authentication. (An empty
    // message may have no buffer at all.)
    if (n > 0) std::memset(out.data(), 0, n);
    return base::Failf("crypto: message authentication failed");
  }
  return n;
}

base::Status Aes256Gcm::OpenTo(ByteSpan nonce, ByteSpan sealed, ByteSpan aad, Bytes& out) {
  size_t start = out.size();
  // Input shorter than a tag adds nothing, as the unsigned subtraction would wrap round; OpenInto
  // then rejects it. Otherwise the growth is exactly the plaintext's length, so success needs no
  // trimming. As in SealTo, the inputs must not lie inside `out`.
  out.resize(start + (sealed.size() >= kGcmTagSize ? sealed.size() - kGcmTagSize : 0));
  auto n = OpenInto(nonce, sealed, aad, std::span<std::uint8_t>(out).subspan(start));
  if (!n) {
    out.resize(start);
    return base::Fail(n.error());
  }
  return {};
}

base::Result<Bytes> Aes256Gcm::Open(ByteSpan nonce, ByteSpan sealed, ByteSpan aad) {
  Bytes out;
  auto st = OpenTo(nonce, sealed, aad, out);
  if (!st) return base::Fail(st.error());
  return out;
}

// Looks at every byte even after a difference, so the time taken does not show where the inputs
// part: 0x5a against 0x5b leaves a 1 in acc that later bytes cannot clear. Unequal lengths return
// at once, and two empty spans are equal.
bool ConstantTimeEqual(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  std::uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc |= a[i] ^ b[i];
  return acc == 0;
}

}  // namespace vantrel::crypto
