// The rendezvous through a real vantrel-relay process, over both kinds of
// room. The relays come from with_relay.sh: VANTREL_RELAY_{TCP,WS} plain,
// VANTREL_DROP_RELAY_{TCP,WS} dropping every pair after a short while.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "transport/transport.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

std::string Env(const char* name) {
  // getenv gives null for an unset name, and a std::string must not be built from null, so unset
  // and empty both come out as "".
  const char* v = std::getenv(name);
  return v ? v : "";
}

base::ContextPtr Ctx() { return base::Context::WithTimeout(base::Context::Background(), 30s); }

// Dials both roles at once, 'R' on a second thread, since a dial without its peer fails when the
// wait runs out. The 'R' result is collected before returning because its lambda refers to this
// call's arguments. If either dial fails, both streams come back null, which callers test with `i
// && r`.
std::pair<base::StreamPtr, base::StreamPtr> PairUp(const std::string& addr, const std::string& room) {
  auto r = std::async(std::launch::async, [&] { return transport::Dial(Ctx(), addr, room, 'R'); });
  auto i = transport::Dial(Ctx(), addr, room, 'I');
  auto rr = r.get();
  EXPECT_TRUE(i) << (i ? "" : i.error().Text());
  EXPECT_TRUE(rr) << (rr ? "" : rr.error().Text());
  if (!i || !rr) return {};
  return {*i, *rr};
}

base::Bytes Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  base::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// The parameter is the name of the environment variable, not the address itself; skipping in SetUp
// keeps the test body from running without a relay.
class RelayE2E : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    addr_ = Env(GetParam());
    if (addr_.empty()) GTEST_SKIP() << GetParam() << " is not set (run through with_relay.sh)";
  }
  std::string addr_;
};

TEST_P(RelayE2E, PairsAndForwardsBothWays) {
  auto [i, r] = PairUp(addr_, std::string("e2e room/") + GetParam());
  ASSERT_TRUE(i && r);
  const size_t kSize = 4 << 20;
  auto a = Random(kSize, 11), b = Random(kSize, 12);
  auto send = [](base::Stream& s, const base::Bytes& data) {
    size_t step = 1;
    for (size_t off = 0; off < data.size(); off += step) {
      // Grows the writes unevenly so that their edges fall at odd places: 4, 13, 40, 121 bytes and
      // so on up to 88573, then the remainder wraps it to 65714. The last write is cut to what is
      // left.
      step = step * 3 % 100003 + 1;
      size_t n = std::min<size_t>(step, data.size() - off);
      if (!s.Write(base::ByteSpan(data.data() + off, n))) return false;
      step = n;
    }
    return true;
  };
  // Both directions write and read at the same time; with 4 MiB each way, a writer whose peer is
  // not reading could block for good once the buffers are full.
  auto wa = std::async(std::launch::async, [&] { return send(*i, a); });
  auto wb = std::async(std::launch::async, [&] { return send(*r, b); });
  base::Bytes got_a(kSize), got_b(kSize);
  auto ra = std::async(std::launch::async, [&] { return base::ReadFull(*r, got_a); });
  auto rb = base::ReadFull(*i, got_b);
  ASSERT_TRUE(rb) << rb.error().Text();
  auto rs = ra.get();
  ASSERT_TRUE(rs) << rs.error().Text();
  EXPECT_TRUE(wa.get());
  EXPECT_TRUE(wb.get());
  EXPECT_TRUE(got_a == a);
  EXPECT_TRUE(got_b == b);

  // The role is taken while the pair lives.
  auto third = transport::Dial(Ctx(), addr_, std::string("e2e room/") + GetParam(), 'R');
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().Text().find("room is busy"), std::string::npos) << third.error().Text();
  (void)i->Close();
  (void)r->Close();
}

TEST_P(RelayE2E, NoPeerMeansNoPairing) {
  // Nobody dials 'R' here, so the 300 ms pairing limit has to end the wait, long before the
  // context's 30 s.
  auto s = transport::Dial(Ctx(), addr_, std::string("lonely ") + GetParam(), 'I',
                           transport::Options{.pair_timeout = 300ms});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("did not pair"), std::string::npos) << s.error().Text();
}

INSTANTIATE_TEST_SUITE_P(Kinds, RelayE2E, ::testing::Values("VANTREL_RELAY_TCP", "VANTREL_RELAY_WS"));

// A type of its own, so that the tests above are not run against the relays that drop their pairs.
class DropE2E : public RelayE2E {};

// A relay that drops every pair: each link ends, and the room can be
// joined again right away, as a redialing link does.
TEST_P(DropE2E, EveryPairIsDroppedAndTheRoomRejoined) {
  for (int round = 0; round < 3; ++round) {
    auto [i, r] = PairUp(addr_, std::string("dropping ") + GetParam());
    ASSERT_TRUE(i && r);
    auto start = base::Clock::now();
    ASSERT_TRUE(base::WriteAll(*i, "hello"));
    std::uint8_t b[5];
    ASSERT_TRUE(base::ReadFull(*r, b));
    // Blocks until the relay drops the pair. Only an error passes: a read that returned a count,
    // even zero, would hold a value and fail the check.
    EXPECT_FALSE(r->Read(b));
    EXPECT_FALSE(i->Read(b));
    EXPECT_LT(base::Clock::now() - start, 10s);
    (void)i->Close();
    (void)r->Close();
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DropE2E,
                         ::testing::Values("VANTREL_DROP_RELAY_TCP", "VANTREL_DROP_RELAY_WS"));

}  // namespace
}  // namespace vantrel
