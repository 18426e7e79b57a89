// The library's own time limits: how long it waits for the desktop program
// before it gives up. The library's sources are compiled into this test with
// a state whose limits are a fraction of a second (limits_state.cc), and
// driven through the same 14 functions against the fake desktop program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "fake_bridge.h"
// After the RPC header: the library's header defines the J2534 names as
// macros.
#include "transport.h"

namespace vantrel::j2534dll::testing {
namespace {

namespace fs = std::filesystem;
namespace rpc = ::vantrel::j2534::rpc;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The functions linked in, in the shape the library's other tests use.
const Lib kLib = {PassThruOpen,
                  PassThruClose,
                  PassThruConnect,
                  PassThruDisconnect,
                  PassThruReadMsgs,
                  PassThruWriteMsgs,
                  PassThruStartPeriodicMsg,
                  PassThruStopPeriodicMsg,
                  PassThruStartMsgFilter,
                  PassThruStopMsgFilter,
                  PassThruSetProgrammingVoltage,
                  PassThruReadVersion,
                  PassThruGetLastError,
                  PassThruIoctl};
const Lib& L() { return kLib; }
const Limits& Lim() { return St().limits; }

// A give-up is late when it comes this long after its limit: far less than
// any of the library's own limits, far more than a loaded machine's delay.
constexpr milliseconds kLate{1500};

std::string LastError() {
  char b[80];
  EXPECT_EQ(0, L().GetLastError(b));
  return std::string(b);
}

// The wait of a write by the application's Timeout, with the library's own
// limits: Timeout + 30 s, never more than 90 s.
TEST(WriteWait, BuiltInLimits) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 30000},     {1000, 31000},  {59999, 89999},
      {60000, 90000}, {70000, 90000}, {0xFFFFFFFF, 90000},  // not wrapped round
  };
  for (const auto& [timeout, wait] : cases) EXPECT_EQ(wait, WriteWaitMs(Limits{}, timeout)) << timeout;
}

class TimeLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("vantrel-limits-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_ / "Vantrel");
    SetDataHome(dir_);
    std::ofstream(dir_ / "Vantrel" / "j2534.key", std::ios::binary) << "0123456789abcdef\n";
    bridge_ = std::make_unique<FakeBridge>();
    ASSERT_TRUE(bridge_->Listening()) << "127.0.0.1:27534 is taken by another program";
  }
  void TearDown() override {
    B().OnCall(FakeBridge::DefaultReply);
    L().Close(1);
    bridge_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Calls of these types are never answered; the others as usual.
  void Ignore(std::initializer_list<std::uint8_t> types) {
    std::vector<std::uint8_t> t(types);
    B().OnCall([t](FakeBridge::Conn& c, const Frame& f) {
      for (std::uint8_t x : t) {
        if (f.Type == x) return;
      }
      FakeBridge::DefaultReply(c, f);
    });
  }
  // Runs call, expects it to give up with status and text no sooner than
  // limitMs and not late.
  void ExpectGivesUp(const std::function<std::int32_t()>& call, std::uint32_t limitMs, std::int32_t status,
                     const std::string& text) {
    auto start = Clock::now();
    EXPECT_EQ(status, call());
    auto took = Clock::now() - start;
    EXPECT_EQ(text, LastError());
    EXPECT_GE(took, milliseconds(limitMs));
    EXPECT_LT(took, milliseconds(limitMs) + kLate);
  }
  FakeBridge& B() { return *bridge_; }

  fs::path dir_;
  std::unique_ptr<FakeBridge> bridge_;
};

TEST_F(TimeLimits, HelloUnanswered) {
  B().SetHelloHeld();
  std::uint32_t dev = 0;
  ExpectGivesUp([&] { return L().Open(nullptr, &dev); }, Lim().helloMs, ERR_DEVICE_NOT_CONNECTED,
                "Vantrel no contesto; abrelo de nuevo");
  B().SetHello(0, "Taller Norte");
  EXPECT_EQ(0, L().Open(nullptr, &dev)) << LastError();
}

TEST_F(TimeLimits, RemoteOpenUnanswered) {
  Ignore({rpc::kOpen});
  std::uint32_t dev = 0;
  ExpectGivesUp([&] { return L().Open(nullptr, &dev); }, Lim().openMs, ERR_FAILED,
                "Vantrel: el taller no contesto a tiempo");
  // The library is closed again: a new open makes a new connection.
  B().OnCall(FakeBridge::DefaultReply);
  EXPECT_EQ(0, L().Open(nullptr, &dev)) << LastError();
  EXPECT_EQ(2, B().Connections());
}

TEST_F(TimeLimits, CallUnanswered) {
  std::uint32_t dev = 0;
  ASSERT_EQ(0, L().Open(nullptr, &dev)) << LastError();
  Ignore({rpc::kIoctl});
  std::uint32_t v = 0;
  ExpectGivesUp([&] { return L().Ioctl(1, READ_VBATT, nullptr, &v); }, Lim().callMs, ERR_FAILED,
                "Vantrel: el taller no contesto a tiempo");
}

// A write waits for its reply its own Timeout plus the margin, at most the
// cap; then its Timeout has run out, as the application sees it.
TEST_F(TimeLimits, WriteUnanswered) {
  std::uint32_t dev = 0, ch = 0;
  ASSERT_EQ(0, L().Open(nullptr, &dev)) << LastError();
  ASSERT_EQ(0, L().Connect(dev, ISO15765, 0, 500000, &ch)) << LastError();
  Ignore({rpc::kWriteMsgs});
  const std::uint32_t margin = Lim().writeMarginMs, cap = Lim().writeCapMs;
  ASSERT_GT(cap, 400 + margin);
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, margin},
      {400, 400 + margin},
      {2 * cap, cap},     // Timeout + margin would be well past the cap
      {0xFFFFFFFF, cap},  // and would wrap round
  };
  for (const auto& [timeout, wait] : cases) {
    SCOPED_TRACE(timeout);
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof m);
    m.ProtocolID = ISO15765;
    m.DataSize = 5;
    std::uint32_t n = 1;
    ExpectGivesUp([&] { return L().WriteMsgs(ch, &m, &n, timeout); }, wait, ERR_TIMEOUT,
                  "Vantrel: el taller no contesto a tiempo");
    EXPECT_EQ(0u, n);
  }
}

TEST_F(TimeLimits, CloseUnanswered) {
  std::uint32_t dev = 0;
  ASSERT_EQ(0, L().Open(nullptr, &dev)) << LastError();
  Ignore({rpc::kClose});
  ExpectGivesUp([&] { return L().Close(dev); }, Lim().closeMs, ERR_FAILED,
                "Vantrel: el taller no contesto a tiempo");
  // Closed whatever the answer.
  EXPECT_EQ(ERR_INVALID_DEVICE_ID, L().Close(dev));
}

}  // namespace
}  // namespace vantrel::j2534dll::testing
