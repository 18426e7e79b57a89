/*
 * Exercises the manifest from its JSON text to the verified fields, and the version comparison. A
 * fixed seed gives testKey the same key pair on each call. good supplies a manifest that passes
 * once signed, and signedManifest signs whatever it is handed, so a test spoils a field before
 * signing to reach that field's check, or after signing to break the signature. Error texts are
 * compared exactly, which ties the tests to the wording and the order of the checks in Verify.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/stream.h"
#include "crypto/crypto.h"

namespace vantrel::update {
namespace {

// Verify looks only at the digest's form, so no file has to match it. Two tests depend on its
// letters: DigestCaseIsNotSigned needs it in lower case, and SignatureCoversEveryField replaces
// its first digit with 8, which must be a change.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

struct TestKey {
  std::string publicHex;
  crypto::Ed25519KeyPair pair;
};

TestKey testKey() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  auto kp = crypto::Ed25519FromSeed(seed);
  EXPECT_TRUE(kp);
  return {base::HexEncode(kp->public_key), *kp};
}

// Works on its own copy of m. The old Sig has no influence, because SignedText leaves that field
// out.
Manifest signedManifest(const TestKey& k, Manifest m) {
  auto sig = crypto::Ed25519Sign(k.pair.private_key, base::AsBytes(SignedText(m)));
  EXPECT_TRUE(sig);
  m.Sig = base::HexEncode(*sig);
  return m;
}

// Sig is empty, so this passes Verify only after signedManifest has filled it in.
Manifest good() { return {"1.2.0", "https://example.com/Vantrel.exe", kDigest, 4, ""}; }

TEST(Manifest, Parses) {
  auto m = ParseManifest(R"({"version":"v1.2.0","url":"https://h/x.exe","sha256":"AB","size":12,"sig":"00",
                             "notes":"other keys are left alone"})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Version, "v1.2.0");
  EXPECT_EQ(m->URL, "https://h/x.exe");
  EXPECT_EQ(m->SHA256, "AB");
  EXPECT_EQ(m->Size, 12);
  EXPECT_EQ(m->Sig, "00");

  // Missing fields stay empty (Verify refuses them).
  auto empty = ParseManifest("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Size, 0);
  EXPECT_TRUE(empty->URL.empty());
  // Every field is unusable here, and the signature's form is what gets reported because it is the
  // first manifest field that Verify looks at.
  EXPECT_EQ(Verify(*empty, testKey().publicHex).error().Text(), "update: bad signature encoding");
}

TEST(Manifest, RefusesWrongTypes) {
  // A number with a decimal point is a float to the JSON library, which is why 12.0 is refused
  // just like 1.5.
  for (const char* doc : {
           "", "not json", "[1,2]", "\"text\"", R"({"version":1})", R"({"url":["https://x"]})",
           R"({"sha256":{}})", R"({"sig":true})", R"({"size":"12"})", R"({"size":1.5})", R"({"size":12.0})",
           R"({"version":"1.2.3")",  // cut short
       }) {
    EXPECT_FALSE(ParseManifest(doc)) << doc;
  }
  // A size beyond any integer still fails the size check, not another one.
  auto huge = ParseManifest(R"({"size":18446744073709551615})");
  // The number is 2^64 - 1, which a signed 64-bit Size cannot hold; ParseManifest stores kMaxSize
  // + 1 in its place.
  ASSERT_TRUE(huge);
  EXPECT_GT(huge->Size, kMaxSize);
}

TEST(Manifest, SignedTextBytes) {
  // The version keeps its "v", the digest is lowered and Sig does not appear in the text.
  Manifest m{"v1.2.0", "https://h/x.exe", "ABCDEF", 209715200, "ignored"};
  EXPECT_EQ(SignedText(m), "vantrel-update\nv1.2.0\nhttps://h/x.exe\nabcdef\n209715200\n");
}

TEST(Manifest, VerifyChecksInOrder) {
  TestKey k = testKey();
  // The unchanged manifest has to pass, or the failures below would not show that the one change
  // caused them.
  ASSERT_TRUE(Verify(signedManifest(k, good()), k.publicHex));

  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;  // applied before signing
    const char* want;
  };
  // The changes are made before signing, so the signature holds and Verify gets as far as the
  // check under test.
  const Case cases[] = {
      {"size 0", [](Manifest& m) { m.Size = 0; }, "update: bad size"},
      {"size -1", [](Manifest& m) { m.Size = -1; }, "update: bad size"},
      {"size above 200 MiB", [](Manifest& m) { m.Size = kMaxSize + 1; }, "update: bad size"},
      {"http", [](Manifest& m) { m.URL = "http://example.com/Vantrel.exe"; },
       "update: download must be https"},
      {"https:/", [](Manifest& m) { m.URL = "https:/"; }, "update: download must be https"},
      {"upper-case scheme", [](Manifest& m) { m.URL = "HTTPS://example.com/x"; },
       "update: download must be https"},
      {"digest too short",
       [](Manifest& m) {
         // Two digits go, not one, so that the 62 left still pair up into bytes and it is the
         // length that is wrong.
         m.SHA256.pop_back();
         m.SHA256.pop_back();
       },
       "update: bad sha256"},
      {"digest too long", [](Manifest& m) { m.SHA256 += "00"; }, "update: bad sha256"},
      {"digest not hex", [](Manifest& m) { m.SHA256[10] = 'g'; }, "update: bad sha256"},
      {"version 1.2", [](Manifest& m) { m.Version = "1.2"; }, "update: bad version"},
      {"version empty", [](Manifest& m) { m.Version = ""; }, "update: bad version"},
  };
  for (const auto& c : cases) {
    Manifest m = good();
    c.change(m);
    auto st = Verify(signedManifest(k, m), k.publicHex);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
  }

  // The edges that pass.
  for (std::int64_t size : {std::int64_t{1}, kMaxSize}) {
    Manifest m = good();
    m.Size = size;
    EXPECT_TRUE(Verify(signedManifest(k, m), k.publicHex)) << size;
  }
}

TEST(Manifest, SignatureCoversEveryField) {
  TestKey k = testKey();
  const Manifest base = signedManifest(k, good());
  // One byte changed in each signed field after signing.
  const std::function<void(Manifest&)> changes[] = {
      [](Manifest& m) { m.Version = "1.2.1"; },
      [](Manifest& m) { m.URL = "https://example.com/Vantrel.exf"; },
      [](Manifest& m) { m.SHA256[0] = '8'; },
      [](Manifest& m) { m.Size = 5; },
      [](Manifest& m) { m.Sig[0] = m.Sig[0] == '0' ? '1' : '0'; },
  };
  // Each changed value is still well formed, so the signature itself has to catch it. The Sig
  // entry swaps one hex digit for another, which keeps the 128 digits that the form check asks
  // for.
  for (size_t i = 0; i < std::size(changes); ++i) {
    Manifest m = base;
    changes[i](m);
    auto st = Verify(m, k.publicHex);
    ASSERT_FALSE(st) << i;
    EXPECT_EQ(st.error().Text(), "update: signature does not verify") << i;
  }

  // Another key does not verify it either.
  std::array<std::uint8_t, 32> seed{};
  auto other = crypto::Ed25519FromSeed(seed);
  ASSERT_TRUE(other);
  EXPECT_EQ(Verify(base, base::HexEncode(other->public_key)).error().Text(),
            "update: signature does not verify");
}

TEST(Manifest, DigestCaseIsNotSigned) {
  TestKey k = testKey();
  Manifest m = good();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : m.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Signed with the upper-case digest in the manifest: the signed text has
  // it in lower case, so the lower-case form verifies too.
  Manifest upper = signedManifest(k, m);
  EXPECT_TRUE(Verify(upper, k.publicHex));
  Manifest lowered = upper;
  lowered.SHA256 = kDigest;
  EXPECT_TRUE(Verify(lowered, k.publicHex));
}

TEST(Manifest, BadKeyOrSignatureForm) {
  TestKey k = testKey();
  Manifest m = signedManifest(k, good());
  // 62 and 66 digits are hex of the wrong length; 64 times "x" has the right length but is not
  // hex.
  for (std::string key : {std::string(), k.publicHex.substr(2), k.publicHex + "00", std::string(64, 'x')}) {
    EXPECT_EQ(Verify(m, key).error().Text(), "update: bad public key") << key;
  }
  // The last entry keeps the length at 128 and ends in a character that is not hex.
  for (std::string sig : {std::string(), m.Sig.substr(2), m.Sig + "00", m.Sig.substr(1) + "z"}) {
    Manifest bad = m;
    bad.Sig = sig;
    EXPECT_EQ(Verify(bad, k.publicHex).error().Text(), "update: bad signature encoding") << sig;
  }
}

TEST(Version, ParseAndNewer) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Most of the false results come from a side that does not parse, not from the comparison: 1.2
  // would be above 1.1.2 if a missing part counted as zero. 1.10.0 against 1.9.9 fails if versions
  // are ever compared as text, and 010 shows that a leading zero still reads as decimal ten.
  const Case cases[] = {
      {"1.10.0", "1.9.9", true},
      {"v1.1.2", "1.1.2", false},
      {"1.2", "1.1.2", false},
      {"1.1.3", "v1.1.2", true},
      {"2.0.0", "1.99.99", true},
      {"1.1.2", "1.1.3", false},
      {"1.2.0", "1.1.9", true},
      {"1.1.2.1", "1.1.2", false},
      {"vv1.2.3", "1.1.2", false},
      {"1.2.-3", "1.1.2", false},
      {"1.2.+3", "1.1.2", false},
      {"1..3", "1.1.2", false},
      {" 1.2.3", "1.1.2", false},
      {"1.2.3 ", "1.1.2", false},
      {"V1.2.3", "1.1.2", false},
      {"1.2.3", "dev", false},
      {"99999999999999999999999.0.0", "1.1.2", false},
      {"010.0.0", "9.0.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  auto v = parse("v1.20.300");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (Version{1, 20, 300}));
  EXPECT_FALSE(parse(""));
  EXPECT_FALSE(parse("v"));
}

}  // namespace
}  // namespace vantrel::update
