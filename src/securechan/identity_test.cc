/*
 * Checks that a generated key pair signs and verifies, that keys survive the trip through hex
 * text, and that the decoders refuse bad text with the exact error wording.
 */
#include "securechan/identity.h"

#include <gtest/gtest.h>

#include <cctype>

#include "base/stream.h"
#include "crypto/crypto.h"

namespace vantrel::securechan {
namespace {

TEST(Identity, GeneratedPairSignsAndPublicIsPrivateTail) {
  auto id = GenerateIdentity();
  ASSERT_TRUE(id);
  // The handshake cuts its own public key out of the private one, so the two halves have to agree.
  EXPECT_TRUE(std::equal(id->public_key.begin(), id->public_key.end(), id->private_key.begin() + 32));
  auto sig = crypto::Ed25519Sign(id->private_key, base::AsBytes("station"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::Ed25519Verify(id->public_key, base::AsBytes("station"), *sig));
  // Two calls must not give the same pair.
  EXPECT_NE(EncodeKey(GenerateIdentity()->public_key), EncodeKey(id->public_key));
}

TEST(Identity, RoundTripEitherCase) {
  auto id = GenerateIdentity().value();
  std::string pub = EncodeKey(id.public_key);
  std::string priv = EncodeKey(id.private_key);
  EXPECT_EQ(pub.size(), 64u);
  EXPECT_EQ(priv.size(), 128u);
  std::string upper = pub;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(DecodePublicKey(upper).value(), id.public_key);
  // Text read in upper case is written back in lower case, so the encoded form of a key is unique.
  EXPECT_EQ(EncodeKey(DecodePublicKey(upper).value()), pub);
  EXPECT_EQ(DecodePrivateKey(priv).value(), id.private_key);
}

TEST(Identity, DecodeErrors) {
  // A bad digit, an odd number of digits and a wrong length each have their own text. 64 digits
  // are a whole public key but just half a private one, hence "got 32".
  struct Case {
    bool is_private;
    std::string text;
    std::string err;
  } cases[] = {
      {false, std::string(62, 'a'), "securechan: public key must be 32 bytes, got 31"},
      {false, std::string(66, 'a'), "securechan: public key must be 32 bytes, got 33"},
      {false, "", "securechan: public key must be 32 bytes, got 0"},
      {false, "zz", "securechan: bad public key hex: encoding/hex: invalid byte: U+007A 'z'"},
      {false, std::string(63, 'a'), "securechan: bad public key hex: encoding/hex: odd length hex string"},
      // White space is not trimmed by the decoders.
      {false, std::string(64, 'a') + "\n", "securechan: bad public key hex: encoding/hex: invalid byte: U+000A"},
      {true, std::string(126, 'b'), "securechan: private key must be 64 bytes, got 63"},
      {true, "zz", "securechan: bad private key hex: encoding/hex: invalid byte: U+007A 'z'"},
      {true, std::string(64, 'a'), "securechan: private key must be 64 bytes, got 32"},
  };
  for (const auto& c : cases) {
    // error() is taken without a check, so each text in the table has to be one that fails.
    std::string got = c.is_private ? DecodePrivateKey(c.text).error().Text() : DecodePublicKey(c.text).error().Text();
    EXPECT_EQ(got, c.err) << c.text;
  }
}

}  // namespace
}  // namespace vantrel::securechan
