/*
 * Checks the relay handshake from both ends. Join() runs against a one-connection server on the
 * loopback address, or against a pipe when its arguments are to be refused, through wrappers that
 * count writes; ReadHello() reads hand-made bytes from a pipe. The server keeps its connection
 * open until the test fires `done`, so a test serves, dials, joins the room, fires, and joins the
 * thread before it looks at what the server received.
 */
#include "relay/relay.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/pipe.h"

namespace vantrel::relay {
namespace {

using namespace std::chrono_literals;

// Counts the writes made on a real TCP connection.
class CountingConn final : public net::TcpConn {
 public:
  explicit CountingConn(net::TcpConnPtr c) : c_(std::move(c)) {}
  base::Result<size_t> Read(base::MutableByteSpan b) override { return c_->Read(b); }
  base::Result<size_t> Write(base::ByteSpan b) override {
    // Counted before forwarding, so an attempt that fails counts too.
    ++writes;
    return c_->Write(b);
  }
  base::Status Close() override { return c_->Close(); }
  base::Status CloseWrite() override { return c_->CloseWrite(); }
  void SetReadDeadline(std::optional<base::TimePoint> d) override { c_->SetReadDeadline(d); }
  base::Status SetNoDelay(bool on) override { return c_->SetNoDelay(on); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  int writes = 0;

 private:
  net::TcpConnPtr c_;
};

// A one-connection server: reads the hello bytes the client sent, then does
// what the case asks (answer a byte, close, or stay silent).
struct OneShot {
  std::unique_ptr<net::TcpListener> ln;
  // Filled by the server thread; read it only after `th` has been joined.
  base::Bytes got;
  // Fired by the test once Join() or its reads are over, to let the server close the connection.
  base::Signal done;
  std::jthread th;  // last: joined before the fields it uses go
};

// Port 0 lets the system choose a free port, which the test takes from ln->Addr(). Listening
// starts before the thread does, so a client cannot dial too early. hello_len must be the exact
// length, 6 plus the room name: with a larger one the server would wait for bytes that never come.
void Serve(OneShot& s, size_t hello_len, std::function<void(net::TcpConn&)> act) {
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  s.ln = std::move(*ln);
  s.th = std::jthread([&s, hello_len, act] {
    auto c = s.ln->Accept();
    if (!c) return;
    s.got.resize(hello_len);
    if (base::ReadFull(**c, s.got)) act(**c);
    // Holds the connection open so that the "silent" case meets its time-out and not an end of
    // stream. The 5 s bound lets the thread finish if the test never fires.
    s.done.Wait(5s);
    (void)(*c)->Close();
  });
}

// `want` is the whole error text and `is` the cause that must still be recognisable inside the
// wrapped error. The silent case gives only the cause, and its text is checked by prefix.
TEST(Join, AnswersFromTheRelay) {
  struct Case {
    const char* name;
    std::function<void(net::TcpConn&)> act;
    const char* want;  // nullptr: success
    const base::Error* is;
  } cases[] = {
      {"paired", [](net::TcpConn& c) { (void)base::WriteAll(c, "K"); }, nullptr, nullptr},
      {"busy", [](net::TcpConn& c) { (void)base::WriteAll(c, "X"); }, "relay: room is busy", nullptr},
      {"closed", [](net::TcpConn& c) { (void)c.Close(); }, "relay: did not pair (EOF)", &base::ErrEOF},
      {"silent", [](net::TcpConn&) {}, nullptr, &base::ErrTimeout},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    OneShot srv;
    Serve(srv, 9, tc.act);
    auto d = net::DialTimeout(srv.ln->Addr(), 5s);
    ASSERT_TRUE(d);
    CountingConn conn(*d);
    auto st = Join(conn, "abc", 'R', JoinOptions{.pair_timeout = 200ms});
    // Fired before the join, which would otherwise wait out the server's 5 s.
    srv.done.Fire();
    srv.th.join();
    // The hello has to leave in one write, not in a header and a name.
    EXPECT_EQ(conn.writes, 1);
    EXPECT_EQ(base::AsString(srv.got), std::string("VRX1\x03Rabc", 9));
    if (!tc.want && !tc.is) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    if (tc.want) {
      EXPECT_EQ(st.error().Text(), tc.want);
    }
    if (tc.is) {
      EXPECT_TRUE(base::Is(st.error(), *tc.is)) << st.error().Text();
      EXPECT_TRUE(st.error().Text().starts_with("relay: did not pair (")) << st.error().Text();
    }
  }
}

// The peer's bytes come about 300 ms after the answer, while the pair time-out is 100 ms. If
// Join() left its deadline in place, the read below would time out.
TEST(Join, PairedConnectionCarriesPeerBytesAndHasNoDeadline) {
  OneShot srv;
  Serve(srv, 7, [](net::TcpConn& c) {
    (void)base::WriteAll(c, "K");
    std::this_thread::sleep_for(300ms);  // longer than the pair time-out
    (void)base::WriteAll(c, "peer");
  });
  auto conn = net::DialTimeout(srv.ln->Addr(), 5s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(Join(**conn, "r", 'I', JoinOptions{.pair_timeout = 100ms}));
  std::uint8_t buf[4];
  auto st = base::ReadFull(**conn, buf);
  srv.done.Fire();
  srv.th.join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(base::AsString(buf), "peer");
}

// Covers a room one byte too long, an empty one, and roles that are wrong, unprintable or in lower
// case. The zero role must appear escaped as \x00 in the message.
TEST(Join, BadArgumentsSendNothing) {
  struct Case {
    std::string room;
    char role;
    const char* want;
  } cases[] = {
      {std::string(65, 'a'), 'I', "relay: room must be 1..64 bytes"},
      {"", 'R', "relay: room must be 1..64 bytes"},
      {"abc", 'x', "relay: unknown role 'x'"},
      {"abc", '\0', "relay: unknown role '\\x00'"},
      {"abc", 'i', "relay: unknown role 'i'"},
  };
  for (const auto& tc : cases) {
    auto [a, b] = base::Pipe();
    // A pipe end stands in for the connection: nothing may be written.
    struct PipeConn final : net::TcpConn {
      base::StreamPtr s;
      int writes = 0;
      base::Result<size_t> Read(base::MutableByteSpan x) override { return s->Read(x); }
      base::Result<size_t> Write(base::ByteSpan x) override {
        ++writes;
        return s->Write(x);
      }
      base::Status Close() override { return s->Close(); }
      void SetReadDeadline(std::optional<base::TimePoint>) override {}
      base::Status SetNoDelay(bool) override { return {}; }
      std::string LocalAddr() const override { return ""; }
      std::string RemoteAddr() const override { return ""; }
    } conn;
    conn.s = a;
    auto st = Join(conn, tc.room, tc.role);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), tc.want);
    EXPECT_EQ(conn.writes, 0);
  }
  // A 64-byte room is fine.
  EXPECT_TRUE(EncodeHello(std::string(64, 'z'), 'I'));
}

// The refused hellos have, in turn, a wrong magic, length 0, length 65 (0x41), an unknown role, a
// room name cut short and a header cut short. The room "/" is accepted, as the name's characters
// are not restricted. Explicit lengths keep the zero byte from ending a string early.
TEST(ReadHello, ChecksEveryField) {
  struct Case {
    std::string bytes;
    const char* room;  // nullptr: refused
  } cases[] = {
      {std::string("VRX1\x03Iabc", 9), "abc"},
      {std::string("VRX1\x01R/", 7), "/"},
      {std::string("VRX2\x03Iabc", 9), nullptr},
      {std::string("VRX1\x00I", 6), nullptr},
      {std::string("VRX1\x41I", 6) + std::string(65, 'a'), nullptr},
      {std::string("VRX1\x03Qabc", 9), nullptr},
      {std::string("VRX1\x03Ia", 7), nullptr},
      {std::string("VR", 2), nullptr},
  };
  for (const auto& tc : cases) {
    auto [a, b] = base::Pipe();
    // A refused hello is followed by the end, so a short one cannot wait for
    // more; a good one is followed by bytes that must stay unread.
    ASSERT_TRUE(base::WriteAll(*a, tc.room ? tc.bytes + "tail" : tc.bytes));
    if (!tc.room) (void)a->Close();
    auto h = ReadHello(*b);
    if (!tc.room) {
      EXPECT_FALSE(h) << tc.bytes;
      continue;
    }
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(h->room, tc.room);
    // Nothing beyond the hello was consumed.
    std::uint8_t rest[4];
    // Had ReadHello() taken even one byte too many, these four would not be "tail".
    ASSERT_TRUE(base::ReadFull(*b, rest));
    EXPECT_EQ(base::AsString(rest), "tail");
  }
}

}  // namespace
}  // namespace vantrel::relay
