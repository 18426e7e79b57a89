/*
 * Checks segmentation, the parsing of single frames, reassembly, and the round trip from one to
 * the other. Frames are written and compared as hex text, so a failed check shows readable bytes.
 * The reassembly test feeds its frames one at a time and checks the whole step after each, which
 * also catches a message that is handed out too early.
 */
#include "vci/isotp.h"

#include <gtest/gtest.h>

#include <string>

#include "base/codec.h"

namespace vantrel::vci::isotp {
namespace {

Bytes H(const std::string& hex) { return base::HexDecode(hex).value(); }
std::string Hex(base::ByteSpan b) { return base::HexEncode(b); }

std::vector<std::string> Hexes(const std::vector<Bytes>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(Hex(f));
  return out;
}

// Each byte equals its index (modulo 256), so a lost, doubled or swapped byte shows up in the
// comparison.
Bytes Count(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(ISOTP, Segment) {
  struct Case {
    const char* name;
    Bytes payload;
    std::vector<std::string> frames;
  };
  // The practice car's VIN answer: 49 02 01 and 17 characters.
  Bytes vin = H("490201");
  for (char c : std::string("1FTFW1E51NFA00001")) vin.push_back(static_cast<std::uint8_t>(c));
  std::vector<Case> cases = {
      {"empty", {}, {"0000000000000000"}},
      {"single, padded", H("3e00"), {"023e000000000000"}},
      {"seven bytes still single", Count(7), {"0700010203040506"}},
      {"eight bytes: first and one consecutive", Count(8), {"1008000102030405", "2106070000000000"}},
      {"exactly fills the consecutive frame", Count(13), {"100d000102030405", "21060708090a0b0c"}},
      {"VIN answer", vin, {"1014490201314654", "214657314535314e", "2246413030303031"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Hexes(Segment(c.payload)), c.frames) << c.name;

  // Sequence numbers wrap from 15 to 0; the length field holds 12 bits.
  auto frames = Segment(Count(6 + 7 * 17));
  // 6 + 7 * 17 = 125 bytes fill one first frame and 17 consecutive ones. The test stops here on
  // another count, since the lines below index up to frame 17.
  ASSERT_EQ(frames.size(), 18u);
  EXPECT_EQ(frames[15][0], 0x2F);
  // Frame 15 carries number 15; the next one is 16 % 16 = 0 and keeps the kind nibble 2.
  EXPECT_EQ(frames[16][0], 0x20);
  EXPECT_EQ(frames[17][0], 0x21);
  auto longest = Segment(Count(5000));
  EXPECT_EQ(Hex(base::ByteSpan(longest[0]).first(2)), "1fff");
  // Of the 4095 bytes kept from 5000, 4089 follow the first frame. Adding 6 before dividing by 7
  // rounds up: 585 consecutive frames, 586 in all.
  EXPECT_EQ(longest.size(), 1 + (0xFFF - 6 + 6) / 7);
}

TEST(ISOTP, SinglePayloadAndKinds) {
  struct Case {
    const char* frame;
    std::optional<std::string> payload;
  };
  // The entry with length 8 is longer than a CAN frame: the parser goes by the nibble and the
  // bytes present, takes eight and ignores the ninth.
  std::vector<Case> cases = {
      {"023e000000000000", "3e00"},
      {"0741", std::nullopt},  // fewer bytes than announced
      {"013e", "3e"},
      {"003e000000000000", std::nullopt},  // no data length
      {"08000102030405060708", "0001020304050607"},
      {"0900010203040506", std::nullopt},
      {"1008000102030405", std::nullopt},  // not a single frame
  };
  for (const auto& c : cases) {
    auto got = SinglePayload(H(c.frame));
    EXPECT_EQ(got ? std::optional<std::string>(Hex(*got)) : std::nullopt, c.payload) << c.frame;
  }
  EXPECT_EQ(SinglePayload(Bytes{}), std::nullopt);
  EXPECT_EQ(KindOf(Bytes{}), std::nullopt);
  EXPECT_EQ(KindOf(H("30")), kFlowControl);
  EXPECT_EQ(Hex(FlowControl()), "3000000000000000");
}

TEST(ISOTP, Reassembly) {
  struct Frame {
    std::uint32_t id;
    const char* data;
    bool started;
    std::optional<std::string> message;
  };
  struct Case {
    const char* name;
    std::vector<Frame> frames;
  };
  // In the two-byte first frame, 10 03 announces three bytes and brings none, so the message
  // starts with an empty buffer and the next frame fills it. In the last case the third frame
  // finds nothing under way, because completion removed the entry.
  std::vector<Case> cases = {
      {"single frame", {{1, "023e000000000000", false, "3e00"}}},
      {"segmented",
       {{1, "100a000102030405", true, std::nullopt}, {1, "2106070809000000", false, "00010203040506070809"}}},
      {"two identifiers at once",
       {{1, "1008000102030405", true, std::nullopt},
        {2, "1009101112131415", true, std::nullopt},
        {2, "2116171800000000", false, "101112131415161718"},
        {1, "2106070000000000", false, "0001020304050607"}}},
      {"consecutive frame without a first frame", {{1, "2101020304050607", false, std::nullopt}}},
      {"a new first frame replaces the one under way",
       {{1, "1010000102030405", true, std::nullopt},
        {1, "1008101112131415", true, std::nullopt},
        {1, "2116170000000000", false, "1011121314151617"}}},
      {"sequence numbers are not checked",
       {{1, "1008000102030405", true, std::nullopt}, {1, "2506070000000000", false, "0001020304050607"}}},
      {"first frame of two bytes", {{1, "1003", true, std::nullopt}, {1, "21aabbcc", false, "aabbcc"}}},
      {"first frame too short", {{1, "10", false, std::nullopt}, {1, "21aabbcc", false, std::nullopt}}},
      {"flow control and empty frames give nothing",
       {{1, "3000000000000000", false, std::nullopt}, {1, "", false, std::nullopt}}},
      {"the message is done once complete",
       {{1, "1008000102030405", true, std::nullopt},
        {1, "2106070000000000", false, "0001020304050607"},
        {1, "2208090000000000", false, std::nullopt}}},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, since the cases reuse identifier 1 and a message left
    // unfinished would leak into the next.
    Reassembly r;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const auto& f = c.frames[i];
      auto step = r.Take(f.id, H(f.data));
      EXPECT_EQ(step.started, f.started) << c.name << " #" << i;
      EXPECT_EQ(step.message ? std::optional<std::string>(Hex(*step.message)) : std::nullopt, f.message)
          << c.name << " #" << i;
    }
  }
  // Clear forgets what is under way.
  Reassembly r;
  r.Take(1, H("1008000102030405"));
  r.Clear();
  // Without the Clear this frame would complete the message: 6 + 7 bytes cover the 8 announced.
  EXPECT_FALSE(r.Take(1, H("2106070000000000")).message);
}

TEST(ISOTP, SegmentThenReassembleRoundTrips) {
  // The sizes sit on the edges: 7 and 8 on either side of the single frame limit, 62 = 6 + 7 * 8
  // with a full last frame, and 4095 as the longest, whose sequence numbers wrap many times.
  for (size_t n : {0u, 1u, 7u, 8u, 62u, 4095u}) {
    Reassembly r;
    std::optional<Bytes> got;
    for (const auto& f : Segment(Count(n))) {
      if (auto step = r.Take(7, f); step.message) got = step.message;
    }
    // An empty payload becomes a single frame of length 0, which SinglePayload refuses, so no
    // message comes back for it. For the other sizes this must hold before got is dereferenced
    // below.
    ASSERT_TRUE(got || n == 0) << n;
    if (n > 0) EXPECT_EQ(*got, Count(n)) << n;
  }
}

}  // namespace
}  // namespace vantrel::vci::isotp
