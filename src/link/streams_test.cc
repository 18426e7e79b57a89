#include "link/streams.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/pipe.h"

namespace vantrel::link {
namespace {

using namespace std::chrono_literals;

std::string readAll(base::Stream& s) {
  std::string out;
  std::uint8_t buf[256];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// client <-> [a | pipe | b] <-> server: what each end writes arrives at the
// other, and each end's half-close reaches the other as the end of stream.
TEST(Pipe, JoinsBothWaysWithHalfClose) {
  auto [client, a] = base::Pipe();
  auto [b, server] = base::Pipe();
  std::jthread joined([a = a, b = b] { pipe(a, b); });

  ASSERT_TRUE(base::WriteAll(*client, "request"));
  ASSERT_TRUE(client->CloseWrite());
  EXPECT_EQ(readAll(*server), "request");  // ends: the client's half-close came through
  ASSERT_TRUE(base::WriteAll(*server, "answer"));
  ASSERT_TRUE(server->CloseWrite());
  EXPECT_EQ(readAll(*client), "answer");
  joined.join();
  // Both joined streams are closed once pipe returns.
  std::uint8_t x;
  EXPECT_FALSE(a->Read(std::span(&x, 1)));
  EXPECT_FALSE(b->Write(std::span(&x, 1)));
}

// One side going away ends the other direction too, so pipe returns.
TEST(Pipe, ClosedSideEndsTheJoin) {
  auto [client, a] = base::Pipe();
  auto [b, server] = base::Pipe();
  base::Signal returned;
  std::jthread joined([&, a = a, b = b] {
    pipe(a, b);
    returned.Fire();
  });
  ASSERT_TRUE(client->Close());
  // The server reads the end, and closes in turn as a server does.
  EXPECT_EQ(readAll(*server), "");
  ASSERT_TRUE(server->Close());
  EXPECT_TRUE(returned.Wait(10s));
}

TEST(SendBye, WritesTextAndWaitsForThePeer) {
  auto [mine, theirs] = base::Pipe();
  std::string opened;
  std::jthread peer([t = theirs] {
    // The receiving side: reads the goodbye, then ends the stream.
    EXPECT_EQ(readBye(*t), "El taller terminó la conexión.");
    (void)t->Close();
  });
  sendBye(
      [&, m = mine](std::string_view service) -> base::Result<base::StreamPtr> {
        opened = service;
        return m;
      },
      "El taller terminó la conexión.", 60s);
  EXPECT_EQ(opened, "bye");
  peer.join();
}

TEST(SendBye, GoesWithoutAnAnswerAfterTheWait) {
  auto [mine, theirs] = base::Pipe();
  auto start = base::Clock::now();
  // Nobody reads the far end: sendBye gives up after the wait.
  sendBye([m = mine](std::string_view) -> base::Result<base::StreamPtr> { return m; }, "", 50ms);
  EXPECT_GE(base::Clock::now() - start, 50ms);
  std::uint8_t x;
  EXPECT_FALSE(mine->Read(std::span(&x, 1)));  // closed
  // A failed open sends nothing and returns at once.
  sendBye([](std::string_view) -> base::Result<base::StreamPtr> { return base::Failf("mux: closed"); }, "x");
}

TEST(ReadBye, StopsAtTheLimit) {
  auto [w, r] = base::Pipe();
  ASSERT_TRUE(base::WriteAll(*w, std::string(600, 'a')));
  EXPECT_EQ(readBye(*r, 512).size(), 512u);
}

}  // namespace
}  // namespace vantrel::link
