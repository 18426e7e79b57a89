/*
 * Checks the libgcrypt wrappers in two ways: fixed vectors pin the exact output bytes, and round
 * trips with fresh or patterned data cover what vectors cannot. Each primitive is also given input
 * it must refuse, such as a wrong length, a changed byte or a short buffer. Vectors are kept as
 * hex text, decoded on the way in and encoded again for comparison, so a mismatch prints as
 * readable hex. The tests share no state and can run in any order.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/stream.h"

namespace vantrel::crypto {
namespace {

// Unwraps without a check, so pass only well-formed hex literals.
Bytes H(std::string_view hex) { return base::HexDecode(hex).value(); }
// The expected strings are lower case, so the comparisons rely on HexEncode writing lower-case
// digits.
std::string X(ByteSpan b) { return base::HexEncode(b); }

TEST(Sha256, Vectors) {
  EXPECT_EQ(X(Sha256(base::AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Empty input is valid and has a digest of its own.
  EXPECT_EQ(X(Sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256Hasher h;
  // Splitting "abc" into "a" and "bc" must give the one-shot digest: the result depends on the
  // bytes, not on how the Update calls divide them.
  h.Update(base::AsBytes("a"));
  h.Update(base::AsBytes("bc"));
  EXPECT_EQ(X(h.Finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hmac, Rfc4231Case1And2) {
  EXPECT_EQ(X(HmacSha256(Bytes(20, 0x0b), base::AsBytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(X(HmacSha256(base::AsBytes("Jefe"), base::AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The 42-byte output is no multiple of the 32-byte hash, so expansion needs a second block of
// which only 10 bytes are kept. The second case has empty salt and info, which must be accepted.
TEST(Hkdf, Rfc5869) {
  struct Case {
    const char *ikm, *salt, *info;
    size_t len;
    const char* okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       42, "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = Hkdf(H(c.ikm), H(c.salt), H(c.info), c.len);
    ASSERT_TRUE(okm);
    EXPECT_EQ(X(*okm), c.okm);
  }
  // HKDF numbers its blocks with one byte, so 255 * 32 = 8160 bytes is the limit: 8161 must fail
  // and 8160 must still work.
  EXPECT_FALSE(Hkdf(H("00"), {}, {}, 255 * 32 + 1));
  EXPECT_EQ(Hkdf(H("00"), {}, {}, 255 * 32).value().size(), 255u * 32);
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char *seed, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c1"
       "5e9716ed28dc027beceea1ec40a"},
  };
  // Ed25519 signatures are deterministic, with no random input, which is why the signature can be
  // compared with fixed bytes.
  for (const auto& c : cases) {
    auto kp = Ed25519FromSeed(H(c.seed));
    ASSERT_TRUE(kp) << kp.error().Text();
    EXPECT_EQ(X(kp->public_key), c.pub);
    // Pins the private key layout, seed then public key. Keys stored in this form depend on it.
    EXPECT_EQ(X(kp->private_key), std::string(c.seed) + c.pub);
    auto sig = Ed25519Sign(kp->private_key, H(c.msg));
    ASSERT_TRUE(sig) << sig.error().Text();
    EXPECT_EQ(X(*sig), c.sig);
    EXPECT_TRUE(Ed25519Verify(kp->public_key, H(c.msg), *sig));
    // Any flipped bit of message or signature fails.
    Bytes bad_msg = H(c.msg);
    // Appending a byte, rather than flipping one, also works for the first case, whose message is
    // empty.
    bad_msg.push_back(0);
    EXPECT_FALSE(Ed25519Verify(kp->public_key, bad_msg, *sig));
    auto bad_sig = *sig;
    // Byte 10 lies in the first 32-byte half of the signature, the encoded point R.
    bad_sig[10] ^= 1;
    EXPECT_FALSE(Ed25519Verify(kp->public_key, H(c.msg), bad_sig));
  }
}

TEST(Ed25519, GenerateAndBadLengths) {
  auto a = Ed25519Generate();
  auto b = Ed25519Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(X(a->public_key), X(b->public_key));
  auto sig = Ed25519Sign(a->private_key, base::AsBytes("hello"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Ed25519Verify(a->public_key, base::AsBytes("hello"), *sig));
  // A valid signature must not verify under another key pair's public key.
  EXPECT_FALSE(Ed25519Verify(b->public_key, base::AsBytes("hello"), *sig));
  // 32 bytes is the length of a bare seed. Signing needs the 64-byte form and must refuse it.
  EXPECT_FALSE(Ed25519Sign(Bytes(32, 1), base::AsBytes("x")));
  EXPECT_FALSE(Ed25519Verify(Bytes(31, 1), base::AsBytes("x"), *sig));
  EXPECT_FALSE(Ed25519Verify(a->public_key, base::AsBytes("x"), Bytes(63, 0)));
}

TEST(X25519, Rfc7748Vectors) {
  // This scalar is not clamped: its first byte is a5, whose low three bits X25519 clears to give
  // a0. The expected result comes out only if clamping is part of the computation.
  auto out = X25519(H("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                    H("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(X(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  Bytes alice = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob = H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(X(X25519PublicKey(alice).value()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(X(X25519PublicKey(bob).value()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(X(X25519(alice, X25519PublicKey(bob).value()).value()), shared);
  EXPECT_EQ(X(X25519(bob, X25519PublicKey(alice).value()).value()), shared);
}

TEST(X25519, GeneratedPairsAgreeAndLowOrderFails) {
  auto a = X25519Generate();
  auto b = X25519Generate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(X(X25519(a->private_key, b->public_key).value()),
            X(X25519(b->private_key, a->public_key).value()));
  // The all-zero public key is a low-order point: the product is zero whatever the private key, so
  // the secret would be known to everyone.
  auto zero = X25519(a->private_key, Bytes(32, 0));
  EXPECT_FALSE(zero);
  EXPECT_FALSE(X25519(Bytes(31, 1), b->public_key));
}

// The first case has no plaintext, so the sealed form is the 16-byte tag alone. The last has 60
// bytes of plaintext and 20 of associated data, neither a multiple of the 16-byte block.
TEST(Aes256Gcm, GcmSpecVectors) {
  struct Case {
    const char *key, *iv, *plain, *aad, *cipher, *tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
       "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16ae"
       "df5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61"
       "e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    auto g = Aes256Gcm::New(H(c.key));
    ASSERT_TRUE(g);
    auto sealed = g->Seal(H(c.iv), H(c.plain), H(c.aad));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(X(*sealed), std::string(c.cipher) + c.tag);
    auto opened = g->Open(H(c.iv), *sealed, H(c.aad));
    ASSERT_TRUE(opened);
    EXPECT_EQ(X(*opened), c.plain);
  }
}

// Changes one input of a valid message at a time: ciphertext, tag, associated data, nonce. The
// last case is one byte shorter than a tag. All must give the same error text, so callers cannot
// tell from it which check failed.
TEST(Aes256Gcm, TamperingFails) {
  auto g = Aes256Gcm::New(Bytes(32, 7));
  ASSERT_TRUE(g);
  Bytes nonce(12, 1);
  auto sealed = g->Seal(nonce, base::AsBytes("secret record"), base::AsBytes("hdr"));
  ASSERT_TRUE(sealed);
  struct Case {
    const char* what;
    Bytes nonce, sealed, aad;
  };
  Bytes flipped = *sealed;
  flipped[0] ^= 0x80;
  Bytes bad_tag = *sealed;
  bad_tag.back() ^= 1;
  Bytes other_nonce(12, 2);
  // 686472 is "hdr" in hex, the associated data used for sealing; 686473 differs from it in one
  // bit.
  Case cases[] = {
      {"ciphertext", nonce, flipped, H("686472")}, {"tag", nonce, bad_tag, H("686472")},
      {"aad", nonce, *sealed, H("686473")},        {"nonce", other_nonce, *sealed, H("686472")},
      {"short", nonce, Bytes(15, 0), {}},
  };
  for (const auto& c : cases) {
    // OpenTo appends, so the buffer starts with two bytes of its own. After a failure it must hold
    // exactly those.
    Bytes out = {9, 9};
    auto st = g->OpenTo(c.nonce, c.sealed, c.aad, out);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Text(), "crypto: message authentication failed") << c.what;
    EXPECT_EQ(out, (Bytes{9, 9})) << c.what;  // nothing appended
  }
  // 16 bytes is a valid AES key length, but for AES-128; this class takes 32 only.
  EXPECT_FALSE(Aes256Gcm::New(Bytes(16, 0)));
  EXPECT_FALSE(g->Seal(Bytes(8, 0), base::AsBytes("x")));
}

// The span forms give the bytes of Seal and Open, also in place, and never
// leave unauthenticated plaintext in the caller's buffer.
TEST(Aes256Gcm, SpanFormsSealAndOpenInPlace) {
  auto g = Aes256Gcm::New(Bytes(32, 5));
  ASSERT_TRUE(g);
  Bytes nonce(12, 3);
  Bytes plain(1000);
  // The value changes from byte to byte, so misplaced blocks would show. 1000 bytes is 62 full
  // blocks and 8 bytes more, which covers a partial last block too.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
  auto want = g->Seal(nonce, plain);
  ASSERT_TRUE(want);

  Bytes apart(plain.size() + kGcmTagSize);
  ASSERT_TRUE(g->SealInto(nonce, plain, {}, apart));
  EXPECT_EQ(apart, *want);
  Bytes inPlace = plain;
  inPlace.resize(plain.size() + kGcmTagSize);
  // Plaintext and output start at the same address. The resize has to come before the span is
  // taken, since it may move the vector's storage.
  ASSERT_TRUE(g->SealInto(nonce, std::span(inPlace).first(plain.size()), {}, inPlace));
  EXPECT_EQ(inPlace, *want);
  // One byte less than ciphertext and tag need, 1015 instead of 1016.
  EXPECT_FALSE(g->SealInto(nonce, plain, {}, std::span(apart).first(plain.size() + kGcmTagSize - 1)));

  // The five extra 0xee bytes are a guard that shows a write past the plaintext, for example if
  // the tag were copied out too.
  Bytes out(plain.size() + 5, 0xee);
  auto n = g->OpenInto(nonce, *want, {}, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, plain.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 1000), plain);
  EXPECT_EQ(out[1000], 0xee);  // nothing written past the plaintext
  n = g->OpenInto(nonce, inPlace, {}, inPlace);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + 1000), plain);
  // 999 bytes cannot hold the 1000-byte plaintext, so the call must fail rather than truncate.
  EXPECT_FALSE(g->OpenInto(nonce, *want, {}, std::span(out).first(999)));

  Bytes bad = *want;
  bad[10] ^= 1;
  // Starts as 0xee so that the zeros expected at the end prove a wipe: a buffer left untouched
  // would fail the check as well.
  Bytes wiped(plain.size(), 0xee);
  auto f = g->OpenInto(nonce, bad, {}, wiped);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "crypto: message authentication failed");
  EXPECT_EQ(wiped, Bytes(plain.size(), 0));
}

TEST(Random, FillsAndDiffers) {
  auto a = Random(32);
  auto b = Random(32);
  ASSERT_TRUE(a && b);
  // Two equal 32-byte draws have a chance of 1 in 2^256, so a match means the source is broken.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(ConstantTimeEqual(*a, *a));
  EXPECT_FALSE(ConstantTimeEqual(*a, *b));
  // Inputs of different lengths compare as unequal and are no error.
  EXPECT_FALSE(ConstantTimeEqual(*a, Bytes(31, 0)));
}

}  // namespace
}  // namespace vantrel::crypto
