// The pieces of the virtual scanner bridge that need no link: the key of
// the run, the hello verdict, the decoding of a write request and its
// refusal. (The bridge over a real link is tested with linked engines, in
// the engine's tests.)
#include "tech/bridge.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "host/testing/fake_engine.h"
#include "j2534rpc/j2534_defs.h"
#include "j2534rpc/rpc.h"
#include "portal/testing/fake_portal.h"
#include "tech/scanner.h"

namespace vantrel::tech {
namespace {

using host::testing::FakeEngine;
using host::testing::TempDir;
using j2534rpc::Dec;
using j2534rpc::Enc;
using j2534rpc::Msg;
using portal::testing::FakePortal;
namespace fs = std::filesystem;
namespace rpc = ::vantrel::j2534::rpc;
namespace j2534 = ::vantrel::j2534;

// An ISO 15765 message from the tester to the engine module (7E0).
Msg toEngine(std::vector<std::uint8_t> service, std::uint8_t low = 0xE0) {
  Msg m{.ProtocolID = j2534::ISO15765, .TxFlags = j2534::ISO15765_FRAME_PAD};
  m.Data = {0x00, 0x00, 0x07, low};
  m.Data.insert(m.Data.end(), service.begin(), service.end());
  return m;
}

// The key of the run is made once; a key that cannot be written is not
// kept, and the next call makes one.
TEST(BridgeKey, MadeOnceAndNotKeptWhenItCannotBeWritten) {
  TempDir dir;
  FakeEngine engine(std::make_shared<FakePortal>(), dir.str("data"));
  virtualScanner scanner(engine, "127.0.0.1:0", [] { return nullptr; });
  const fs::path file = fs::path(engine.DataDir()) / "j2534.key";
  // A folder where the file goes: it cannot be written.
  fs::create_directories(file);
  EXPECT_FALSE(scanner.Key());
  fs::remove(file);

  auto key = scanner.Key();
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto text = base::ReadTextFile(file, 4096);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, *key + "\n");
#ifndef _WIN32
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  // The same for the rest of the run, even when the file goes.
  fs::remove(file);
  EXPECT_EQ(*scanner.Key(), *key);
}

TEST(BridgePieces, JudgeHello) {
  const std::string key(64, 'a');
  struct Case {
    std::uint32_t version;
    std::string presented, expected;
    std::uint32_t code;
  };
  const Case cases[] = {
      {1, key, key, 0},
      {1, key, "", 8},  // no key made: nothing matches, not even an empty one
      {1, "", "", 8},
      {1, std::string(64, 'b'), key, 8},
      {0, key, key, 1},
      {2, key, key, 1},
      {2, std::string(64, 'b'), key, 8},  // the key is judged first
  };
  for (const auto& tc : cases) {
    auto v = judgeHello({tc.version, tc.presented}, tc.expected);
    EXPECT_EQ(v.code, tc.code) << tc.version << " " << tc.presented << " / " << tc.expected;
    EXPECT_EQ(v.text.empty(), tc.code == 0);
  }
}

TEST(BridgePieces, WriteMessagesDecodesOnlyWholeRequests) {
  auto whole = Enc().U32(1).U32(100).Msgs({toEngine({0x34, 0x00}), toEngine({0x36, 0x01})}).Bytes();
  auto got = writeMessages(whole);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1], toEngine({0x36, 0x01}));

  whole.push_back(0xEE);
  EXPECT_TRUE(writeMessages(whole)) << "bytes after the messages are ignored";
  whole.resize(whole.size() - 2);
  EXPECT_FALSE(writeMessages(whole)) << "cut short";
  EXPECT_FALSE(writeMessages(Enc().U32(1).U32(100).U32(rpc::kMaxMsgs + 1).Bytes())) << "too many";
  EXPECT_FALSE(writeMessages({}));

  // The refusal: status 7, the text cut to 79 bytes, no message sent.
  auto r = refusedWrite(std::string(100, 'x'));
  Dec d(r);
  EXPECT_EQ(d.U32(), 7u);
  EXPECT_EQ(d.Str(), std::string(79, 'x'));
  EXPECT_EQ(d.U32(), 0u);
  EXPECT_TRUE(d.Ok());
}

}  // namespace
}  // namespace vantrel::tech
