/*
 * Checks the WebSocket client end to end by dialling an in-process server and comparing what each
 * side saw. Serve starts a server with a handler that plays the peer: it echoes, records the
 * client's close, stays mute or drops the connection. MustDial then gives the test a connected
 * client. Handlers run apart from the test body, so results come back through promises, and
 * signals hold a handler open or let it go. Whatever a handler captures by reference is declared
 * before the server, so that it is destroyed after it.
 */
#include "net/websocket.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "base/context.h"
#include "net/tcp.h"
#include "net/testing/websocket_testserver.h"

namespace vantrel::net {
namespace {

using namespace std::chrono_literals;
using testing::WsServer;
using testing::WsServerOptions;
using testing::WsSession;

// Returns the type it received, so text comes back as text. Ends when nothing more can be received
// or a send fails.
void Echo(WsSession& s) {
  for (;;) {
    auto m = s.Receive();
    if (!m || !s.Send(m->type, m->data)) return;
  }
}

// What a handler saw, handed to the test once the handler is done.
struct Seen {
  // A promise takes one value only, so a Seen serves a single connection; a second one would make
  // set_value throw.
  std::promise<std::optional<std::pair<std::uint16_t, std::string>>> close;
  std::promise<std::string> target;
};

// Receives until the client closes and reports its close.
std::function<void(WsSession&)> RecordClose(Seen& seen, std::function<void(WsSession&)> first = nullptr) {
  // The handler keeps a reference to seen, which must therefore outlive the server; first is
  // copied.
  return [&seen, first](WsSession& s) {
    seen.target.set_value(s.Target());
    if (first) first(s);
    while (s.Receive()) {
    }
    seen.close.set_value(s.ClientClose());
  };
}

// Uses EXPECT because ASSERT needs a function returning void. A failed start gives null, so
// callers check the pointer before using it.
std::unique_ptr<WsServer> Serve(std::function<void(WsSession&)> h, WsServerOptions o = {}) {
  auto s = WsServer::Start(std::move(h), std::move(o));
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  return s ? std::move(*s) : nullptr;
}

// The 10 s limit covers the dial only; later reads take a context of their own or none. Gives null
// on failure, as Serve does.
WebSocketPtr MustDial(const std::string& url, const WsDialOptions& o = {}) {
  auto ws = DialWebSocket(base::Context::WithTimeout(base::Context::Background(), 10s), url, o);
  EXPECT_TRUE(ws) << (ws ? "" : ws.error().Text());
  return ws ? *ws : nullptr;
}

// The same size and seed give the same bytes, so a reader can rebuild what a writer sent without
// sharing it.
base::Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  base::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(WebSocket, WholeMessagesThenOneContinuousStream) {
  auto srv = Serve(Echo);
  ASSERT_TRUE(srv);
  auto ws = MustDial(srv->URL() + "/some/path?x=1");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->WriteMessage(WsType::kText, base::AsBytes(R"({"type":"ready"})")));
  // Takes exactly the one text message off the connection. It has to come before the stream reads,
  // since Read refuses text.
  auto m = ws->ReadMessage(nullptr, 1024);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->type, WsType::kText);
  EXPECT_EQ(base::AsString(m->data), R"({"type":"ready"})");

  // Binary messages of many sizes, including ones far larger than any read
  // buffer, come back as one stream with the boundaries gone.
  base::Bytes want;
  // The empty message adds no bytes, and Read must skip it rather than return 0. In all 1 + 65552
  // + 0 + 3145728 + 17 = 3211298 bytes are expected back.
  std::vector<size_t> sizes = {1, 65552, 0, 3 << 20, 17};
  // Writes on a second thread because the server echoes while more is being sent: with nobody
  // reading, the buffers could fill and block both sides.
  std::jthread writer([&] {
    unsigned seed = 1;
    for (size_t n : sizes) {
      auto b = RandomBytes(n, seed++);
      ASSERT_TRUE(ws->Write(b));
    }
  });
  // Starts again at 1 to walk through the same seeds as the writer.
  unsigned seed = 1;
  for (size_t n : sizes) {
    auto b = RandomBytes(n, seed++);
    want.insert(want.end(), b.begin(), b.end());
  }
  base::Bytes got(want.size());
  ASSERT_TRUE(base::ReadFull(*ws, got));
  EXPECT_TRUE(got == want);
  // The last bytes may be back before the final Write has returned, and a Close at that moment
  // could make it report ErrClosed.
  writer.join();
  ASSERT_TRUE(ws->Close());
  EXPECT_FALSE(ws->Write(base::AsBytes("late")));
}

// Sends and receives at once, with messages of uneven sizes, as a link's
// one reader and one writer do.
TEST(WebSocket, FullDuplexUnevenMessages) {
  auto srv = Serve(Echo);
  ASSERT_TRUE(srv);
  auto ws = MustDial(srv->URL());
  ASSERT_TRUE(ws);
  for (size_t max_step : {1000u, 70001u}) {
    SCOPED_TRACE(max_step);
    // Declared before the writer, whose destructor joins, so the bytes outlive the thread that
    // reads them.
    auto data = RandomBytes(max_step < 10000 ? 1 << 20 : 3 << 20, static_cast<unsigned>(max_step));
    std::jthread writer([&] {
      size_t step = 1;
      for (size_t off = 0; off < data.size(); off += step) {
        // Keeps each step between 1 and max_step, cut to what is left. With 1000 the writes begin
        // 4, 13, 40, 121, 364, then 364 * 3 % 1000 + 1 = 93.
        step = std::min(step * 3 % max_step + 1, data.size() - off);
        ASSERT_TRUE(ws->Write(base::ByteSpan(data.data() + off, step)));
      }
    });
    base::Bytes got(data.size());
    auto st = base::ReadFull(*ws, got);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_TRUE(got == data);
  }
}

TEST(WebSocket, TimeLimitedFirstReadThenCloseWithStatus) {
  Seen seen;
  auto srv = Serve(RecordClose(seen));
  ASSERT_TRUE(srv);
  auto ws = MustDial(srv->URL());
  ASSERT_TRUE(ws);
  auto start = base::Clock::now();
  auto m = ws->ReadMessage(base::Context::WithTimeout(base::Context::Background(), 150ms), 1024);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), base::ErrDeadlineExceeded)) << m.error().Text();
  EXPECT_LT(base::Clock::now() - start, 5s);
  // After an abandoned read the connection can only be closed.
  std::uint8_t b[4];
  EXPECT_FALSE(ws->Read(b));
  // Succeeds because giving up on the read did not start a close. It also waits briefly for the
  // handshake, so the status can reach the server.
  ASSERT_TRUE(ws->CloseWith(kWsPolicyViolation, "no pairing"));
  auto fut = seen.close.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto close = fut.get();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, kWsPolicyViolation);
  EXPECT_EQ(close->second, "no pairing");
}

TEST(WebSocket, FirstMessageOverTheLimit) {
  auto srv = Serve([](WsSession& s) {
    (void)s.SendText(std::string(5000, 'a'));
    while (s.Receive()) {
    }
  });
  ASSERT_TRUE(srv);
  auto ws = MustDial(srv->URL());
  ASSERT_TRUE(ws);
  // On Beast the first chunk holds at most 4096 + 1 - 0 = 4097 bytes; that one extra byte is
  // enough to notice the excess without taking in all 5000.
  auto m = ws->ReadMessage(nullptr, 4096);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrWsMessageTooBig)) << m.error().Text();
}

TEST(WebSocket, TextMessageOnTheStreamIsRefused) {
  Seen seen;
  auto srv = Serve(RecordClose(seen, [](WsSession& s) { (void)s.SendText("hello"); }));
  ASSERT_TRUE(srv);
  auto ws = MustDial(srv->URL());
  ASSERT_TRUE(ws);
  std::uint8_t b[16];
  auto r = ws->Read(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "websocket: unexpected text message");
  // The test itself never closes: the status that arrives here comes from the close Read started
  // when it met the text.
  auto fut = seen.close.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto close = fut.get();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, kWsUnsupportedData);
}

TEST(WebSocket, EndsOfTheConnection) {
  struct Case {
    const char* name;
    std::function<void(WsSession&)> server;
    bool eof;  // a clean end (the peer's close) rather than an error
  } cases[] = {
      {"peer close",
       [](WsSession& s) {
         (void)s.Send(WsType::kBinary, base::AsBytes("x"));
         (void)s.CloseWith(4001, "bye");
       },
       true},
      {"dropped",
       [](WsSession& s) {
         (void)s.Send(WsType::kBinary, base::AsBytes("x"));
         // Gives the client time to receive the "x" before the drop, since the first Read below
         // must succeed in both cases.
         std::this_thread::sleep_for(50ms);
         s.Abort();
       },
       false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto srv = Serve(tc.server);
    ASSERT_TRUE(srv);
    auto ws = MustDial(srv->URL());
    ASSERT_TRUE(ws);
    std::uint8_t b[16];
    auto r = ws->Read(b);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, 1u);
    r = ws->Read(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(base::Is(r.error(), base::ErrEOF), tc.eof) << r.error().Text();
    if (tc.eof) {
      // The peer's status is looked up only after the failed Read, because on WinHTTP it is
      // recorded when a read reaches the close.
      auto pc = ws->PeerClose();
      ASSERT_TRUE(pc);
      EXPECT_EQ(pc->first, 4001);
      EXPECT_EQ(pc->second, "bye");
    }
    // The end stays.
    EXPECT_FALSE(ws->Read(b));
  }
}

// The server's Stop drops the connections of running handlers while a
// handler may be closing its own: the two must not meet on the socket.
TEST(WebSocket, StopWhileAHandlerCloses) {
  base::Signal release;
  auto srv = Serve([&](WsSession& s) {
    (void)s.CloseWith(4001, "bye");
    // Still in the handler (so Stop drops this session) after the close.
    release.Wait(5s);
  });
  ASSERT_TRUE(srv);
  auto ws = MustDial(srv->URL());
  ASSERT_TRUE(ws);
  std::uint8_t b[16];
  auto r = ws->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().Text();
  ws.reset();
  // Lets the handler go 100 ms later, so that Stop begins while the handler is still inside its
  // wait.
  base::Timer later(100ms, [&] { release.Fire(); });
  srv->Stop();
}

TEST(WebSocket, CloseEndsABlockedRead) {
  auto srv = Serve([](WsSession& s) {
    while (s.Receive()) {
    }
  });
  ASSERT_TRUE(srv);
  auto ws = MustDial(srv->URL());
  ASSERT_TRUE(ws);
  // Forces a real thread; a deferred task would not run until get, and wait_for would never report
  // ready.
  auto reader = std::async(std::launch::async, [&] {
    std::uint8_t b[16];
    return ws->Read(b);
  });
  // Makes it likely that the read is already blocked. Should it start late, it finds the client
  // closed and gives the same error.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(ws->Close());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrClosed)) << r.error().Text();
  EXPECT_FALSE(ws->Close());
}

// A peer that never answers our close (nor reads at all) must not keep the
// client's destruction, or its tasks, waiting for the connection to end.
TEST(WebSocket, LettingGoOfAMutePeerIsQuick) {
  base::Signal release;
  auto srv = Serve([&](WsSession&) { release.Wait(30s); });
  ASSERT_TRUE(srv);
  auto ws = MustDial(srv->URL());
  ASSERT_TRUE(ws);
  auto start = base::Clock::now();
  // Drops the last reference, so the destructor runs here. It waits for the close handshake at
  // most 1 s on WinHTTP and 2 s on Beast, well under the 5 s allowed.
  ws.reset();
  EXPECT_LT(base::Clock::now() - start, 5s);
  release.Fire();
}

TEST(WebSocket, DialFailures) {
  auto refusing = Serve(Echo, WsServerOptions{.refuse_status = 409, .refuse_body = "relay: room is busy\n"});
  ASSERT_TRUE(refusing);
  // Listens only to obtain a free port, then closes it, so that a dial to that address finds no
  // listener.
  auto closed = Listen("127.0.0.1:0");
  ASSERT_TRUE(closed);
  std::string closed_url = "ws://" + (*closed)->Addr();
  (*closed)->Close();
  closed->reset();
  // Accepts the connection but never answers the upgrade.
  auto mute = Listen("127.0.0.1:0");
  ASSERT_TRUE(mute);
  base::Signal mute_done;
  std::jthread mute_accept([&] {
    auto c = (*mute)->Accept();
    if (c) mute_done.Wait(10s);
  });
  auto cancelled = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the dial, so DialWebSocket returns from its first context check without
  // connecting.
  cancelled->Cancel();

  struct Case {
    std::string url;
    base::ContextPtr ctx;
    std::vector<std::string> texts;  // each must be in the error
    const base::Error* is;
  } cases[] = {
      {refusing->URL() + "/room/a?role=I",
       nullptr,
       {"websocket: dial ", "409", "relay: room is busy"},
       nullptr},
      {closed_url, nullptr, {"websocket: dial " + closed_url}, nullptr},
      {"http://127.0.0.1:1/", nullptr, {"websocket: unsupported scheme \"http\""}, nullptr},
      {"ws://", nullptr, {"websocket: no host"}, nullptr},
      {refusing->URL(), cancelled, {"websocket: dial "}, &base::ErrCanceled},
      {"ws://" + (*mute)->Addr(),
       base::Context::WithTimeout(base::Context::Background(), 200ms),
       {"websocket: dial "},
       &base::ErrDeadlineExceeded},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    // Cases without a context get 10 s, longer than the 5 s checked below, so a dial that merely
    // runs into this limit still fails the test.
    auto ctx = tc.ctx ? tc.ctx : base::Context::WithTimeout(base::Context::Background(), 10s);
    auto start = base::Clock::now();
    auto ws = DialWebSocket(ctx, tc.url);
    // Also a dial given up on returns at once, its tasks left to end.
    EXPECT_LT(base::Clock::now() - start, 5s);
    ASSERT_FALSE(ws);
    for (const auto& t : tc.texts)
      EXPECT_NE(ws.error().Text().find(t), std::string::npos) << ws.error().Text();
    if (tc.is) {
      EXPECT_TRUE(base::Is(ws.error(), *tc.is)) << ws.error().Text();
    }
  }
  // Frees the accepting thread, which the jthread destructor joins; otherwise it could sit out its
  // 10 s.
  mute_done.Fire();
  (*mute)->Close();
}

TEST(WebSocket, Tls) {
  auto srv = WsServer::Start(Echo, WsServerOptions{.tls = true});
  if (!srv) GTEST_SKIP() << srv.error().Text();
  auto ws = MustDial((*srv)->URL(), WsDialOptions{.ca_file = (*srv)->CaFile()});
  ASSERT_TRUE(ws);
  auto big = RandomBytes(200000, 7);
  // One message goes out and is then read back, so no writer thread is needed here.
  ASSERT_TRUE(ws->Write(big));
  base::Bytes got(big.size());
  ASSERT_TRUE(base::ReadFull(*ws, got));
  EXPECT_TRUE(got == big);
  ASSERT_TRUE(ws->Close());
  // Without the test's authority the certificate is not trusted.
  auto untrusted = DialWebSocket(base::Context::WithTimeout(base::Context::Background(), 10s), (*srv)->URL());
  ASSERT_FALSE(untrusted);
  // The wording is OpenSSL's, which the Beast client passes on in its dial error.
  EXPECT_NE(untrusted.error().Text().find("certificate verify failed"), std::string::npos)
      << untrusted.error().Text();
}

}  // namespace
}  // namespace vantrel::net
