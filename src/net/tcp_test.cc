#include "net/tcp.h"

#include <gtest/gtest.h>

#include <thread>

namespace vantrel::net {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<TcpListener> ln;
  TcpConnPtr client, server;
};

Pair Connect() {
  Pair p;
  auto ln = Listen("127.0.0.1:0");
  EXPECT_TRUE(ln) << (ln ? "" : ln.error().Text());
  p.ln = std::move(*ln);
  std::jthread acc([&] {
    auto c = p.ln->Accept();
    EXPECT_TRUE(c);
    if (c) p.server = *c;
  });
  auto c = DialTimeout(p.ln->Addr(), 5s);
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  if (c) p.client = *c;
  return p;
}

std::string ReadSome(base::Stream& s) {
  std::vector<std::uint8_t> buf(64);
  auto r = s.Read(buf);
  if (!r) return "<" + r.error().Text() + ">";
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
}

TEST(Tcp, ListenDialExchangeHalfClose) {
  auto p = Connect();
  ASSERT_TRUE(p.client && p.server);
  EXPECT_NE(p.ln->Port(), 0);
  EXPECT_EQ(p.client->RemoteAddr(), p.ln->Addr());
  ASSERT_TRUE(base::WriteAll(*p.client, "ping"));
  EXPECT_EQ(ReadSome(*p.server), "ping");
  ASSERT_TRUE(p.client->CloseWrite());
  EXPECT_EQ(ReadSome(*p.server), "<EOF>");
  // The other direction still works after the half-close.
  ASSERT_TRUE(base::WriteAll(*p.server, "pong"));
  EXPECT_EQ(ReadSome(*p.client), "pong");
}

TEST(Tcp, ReadDeadlineTimesOutAndConnectionStaysUsable) {
  auto p = Connect();
  ASSERT_TRUE(p.client && p.server);
  p.server->SetReadDeadline(base::Clock::now() + 50ms);
  std::uint8_t buf[8];
  auto r = p.server->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrTimeout)) << r.error().Text();
  p.server->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(base::WriteAll(*p.client, "late"));
  EXPECT_EQ(ReadSome(*p.server), "late");
}

TEST(Tcp, CloseEndsBlockedReadAndAccept) {
  auto p = Connect();
  ASSERT_TRUE(p.client && p.server);
  std::jthread closer([&] {
    std::this_thread::sleep_for(30ms);
    (void)p.server->Close();
    p.ln->Close();
  });
  std::uint8_t buf[8];
  auto r = p.server->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrClosed));
  closer.join();
  auto a = p.ln->Accept();
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), base::ErrClosed));
  // The peer sees the end.
  EXPECT_EQ(ReadSome(*p.client), "<EOF>");
}

TEST(Tcp, DialRefusedAndCancelled) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = (*ln)->Addr();
  (*ln)->Close();
  ln->reset();
  auto c = DialTimeout(addr, 5s);
  EXPECT_FALSE(c);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx->Cancel();
  auto d = Dial(ctx, addr);
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), base::ErrCanceled));
}

TEST(Tcp, BadAddresses) {
  for (const char* bad : {"127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000", "a:b:c"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
  auto v6 = SplitHostPort("[::1]:80");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->first, "::1");
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
}

}  // namespace
}  // namespace vantrel::net
