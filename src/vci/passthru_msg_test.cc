// The one conversion between the C API's message and ours, which the driver
// host and the practice vendor library share: every field crosses as it is.
#include "vci/passthru_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace vantrel::vci {
namespace {

using j2534rpc::Msg;
using Bytes = std::vector<std::uint8_t>;

// A structure whose every byte is 0xCC, so that a field or data byte left
// unwritten shows.
std::unique_ptr<PASSTHRU_MSG> Dirty() {
  auto c = std::make_unique<PASSTHRU_MSG>();
  std::memset(c.get(), 0xCC, sizeof *c);
  return c;
}

TEST(PassThruMsg, EveryFieldBothWays) {
  struct Case {
    const char* name;
    Msg m;
    std::uint32_t dataSize, extraDataIndex;
  };
  const Case cases[] = {
      {"received, no extra data", Msg{0x06, 0x0100, 0x0040, 0x00ABCDEF, 5, {0x18, 0xDA, 0xF1, 0x10, 0x62}}, 5,
       5},
      {"extra data (a checksum) at 4", Msg{0x03, 0x0002, 0, 0xFFFFFFFF, 4, {0x48, 0x6B, 0x10, 0x41, 0x9E}}, 5,
       4},
      {"loopback copy", Msg{0x05, 0x0001, 0x8000'0140, 1, 7, {0, 0, 7, 0xDF, 2, 1, 0}}, 7, 7},
      {"an indication without data bytes after the identifier", Msg{0x06, 0x0182, 0, 9, 0, {0, 0, 7, 0xE8}},
       4, 0},
      {"no data", Msg{0x05, 0, 0, 0, 0, {}}, 0, 0},
      {"largest", Msg{0x06, 0, 0, 2, 4128, Bytes(4128, 0x5A)}, 4128, 4128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Dirty();
    ToPassThru(c.m, out.get());
    EXPECT_EQ(out->ProtocolID, c.m.ProtocolID);
    EXPECT_EQ(out->RxStatus, c.m.RxStatus);
    EXPECT_EQ(out->TxFlags, c.m.TxFlags);
    EXPECT_EQ(out->Timestamp, c.m.Timestamp);
    EXPECT_EQ(out->DataSize, c.dataSize);
    EXPECT_EQ(out->ExtraDataIndex, c.extraDataIndex);
    EXPECT_EQ(Bytes(out->Data, out->Data + out->DataSize), c.m.Data);
    // The rest of the data array is zeroed, not left as it was.
    EXPECT_EQ(Bytes(out->Data + out->DataSize, out->Data + J2534_MAX_DATA),
              Bytes(J2534_MAX_DATA - out->DataSize, 0));
    EXPECT_EQ(FromPassThru(*out), c.m);
  }
}

// Only what cannot be kept is cut: data beyond the array's 4128 bytes. An
// index past the data is the maker's, kept as it came (an application's
// transmit message often leaves it unset).
TEST(PassThruMsg, CutsOnlyWhatDoesNotFit) {
  Msg big{0x06, 0, 0, 0, 5000, Bytes(5000, 0x11)};
  auto out = Dirty();
  ToPassThru(big, out.get());
  EXPECT_EQ(out->DataSize, 4128u);
  EXPECT_EQ(out->ExtraDataIndex, 5000u);
  Msg unset{0x06, 0, 0x40, 0, 0xCCCCCCCC, {0, 0, 7, 0xE0, 0x3E, 0x00}};
  ToPassThru(unset, out.get());
  EXPECT_EQ(out->ExtraDataIndex, 0xCCCCCCCCu);
  EXPECT_EQ(FromPassThru(*out), unset);

  auto in = Dirty();
  in->DataSize = 9000;  // a vendor's DataSize above the array
  Msg m = FromPassThru(*in);
  EXPECT_EQ(m.Data.size(), 4128u);
  EXPECT_EQ(m.ExtraDataIndex, 0xCCCCCCCCu);  // the vendor's, as it gave it
  EXPECT_EQ(m.RxStatus, 0xCCCCCCCCu);
}

}  // namespace
}  // namespace vantrel::vci
