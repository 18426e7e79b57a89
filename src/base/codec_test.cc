/*
 * Checks the hex and Base64 functions against fixed strings in both directions, along with input
 * that decoding must refuse. The last test uses HexEncode to show the exact byte order that Writer
 * produces, then reads the same buffer back through Reader.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/stream.h"

namespace vantrel::base {
namespace {

TEST(Hex, LowerOutEitherCaseIn) {
  std::vector<std::uint8_t> b = {0x00, 0xab, 0xCD, 0xff};
  EXPECT_EQ(HexEncode(b), "00abcdff");
  EXPECT_EQ(HexDecode("00ABcdFf").value(), b);
  EXPECT_TRUE(HexDecode("").value().empty());
}

TEST(Hex, BadInput) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"ab\n", "encoding/hex: invalid byte: U+000A"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.in);
    // Must stop the test here on unexpected success, since the next line reads the error.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.err) << c.in;
  }
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* std;
    const char* url;
  } cases[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.plain)), c.std);
    EXPECT_EQ(Base64URLEncode(AsBytes(c.plain)), c.url);
    EXPECT_EQ(AsString(Base64Decode(c.std).value()), c.plain);
    EXPECT_EQ(AsString(Base64URLDecode(c.url).value()), c.plain);
  }
  // Chosen to hit both characters in which the alphabets differ: the first two 6-bit groups are 62
  // and 63.
  std::vector<std::uint8_t> odd = {0xfb, 0xff};
  EXPECT_EQ(Base64Encode(odd), "+/8=");
  EXPECT_EQ(Base64URLEncode(odd), "-_8");
}

// "Zg=" and "Zm9v!" fail on length alone, before any character is looked up. "Z===" has one '='
// too many. "Zh==" leaves four spare bits of value 1, where the canonical "Zg==" leaves zero.
TEST(Base64, Rejects) {
  for (const char* bad : {"Zg=", "Z===", "Zm9v!", "Zh=="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(BigEndian, WriterReader) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  w.U8(1);
  w.U16(0x0203);
  w.U32(0x04050607);
  w.U64(0x08090a0b0c0d0e0fULL);
  w.Raw("xy");
  EXPECT_EQ(HexEncode(out), "0102030405060708090a0b0c0d0e0f7879");
  Reader r(out);
  EXPECT_EQ(r.U8().value(), 1);
  EXPECT_EQ(r.U16().value(), 0x0203);
  EXPECT_EQ(r.U32().value(), 0x04050607u);
  EXPECT_EQ(r.U64().value(), 0x08090a0b0c0d0e0fULL);
  EXPECT_FALSE(r.U32());  // only two bytes left: nothing consumed
  EXPECT_EQ(r.Remaining(), 2u);
  EXPECT_EQ(AsString(*r.Raw(2)), "xy");
  EXPECT_TRUE(r.Empty());
  std::uint8_t p[4];
  PutU32(p, 0xdeadbeef);
  EXPECT_EQ(GetU32(p), 0xdeadbeefu);
  // Reads just the first two bytes, which are the high half in big-endian order.
  EXPECT_EQ(GetU16(p), 0xdeadu);
}

}  // namespace
}  // namespace vantrel::base
