#include "resilient/relay_redialer.h"

#include <gtest/gtest.h>

#include <thread>

#include "securechan/identity.h"
#include "server.h"
#include "transport/transport.h"

namespace vantrel::resilient {
namespace {

using namespace std::chrono_literals;

// A relay pairs the room, and the peer then never says a word: the
// handshake of that redial gives up after its limit and counts as a failed
// redial, so the link redials instead of hanging.
TEST(RelayRedialer, SilentPeerEndsTheHandshakeAtItsLimit) {
  relaysrv::Options o;
  o.tcp_addr = "127.0.0.1:0";
  auto relay = relaysrv::Server::Start(o);
  ASSERT_TRUE(relay) << relay.error().Text();
  auto me = securechan::GenerateIdentity();
  auto peer = securechan::GenerateIdentity();
  ASSERT_TRUE(me && peer);
  const std::string addr = (*relay)->TcpAddr();

  base::Result<base::StreamPtr> silent = base::Fail(base::ErrCanceled);
  std::jthread joiner([&] { silent = transport::Dial(base::Context::Background(), addr, "sala", 'I'); });
  auto dial = RelayRedialer(addr, "sala", 'R',
                            {base::Bytes(me->private_key.begin(), me->private_key.end()),
                             base::Bytes(peer->public_key.begin(), peer->public_key.end())},
                            {}, 300ms);
  // The outer context only keeps a broken build from hanging the test.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 20s);
  auto start = base::Clock::now();
  auto got = dial(ctx);
  auto took = base::Clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "resilient: secure channel handshake timed out");
  EXPECT_FALSE(ctx->IsDone());
  EXPECT_LT(took, 10s);
  joiner.join();
  if (silent) (void)(*silent)->Close();
}

}  // namespace
}  // namespace vantrel::resilient
