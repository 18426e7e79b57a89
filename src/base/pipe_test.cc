/*
 * Checks the pipe's ordering, half close, full close, blocking and bounded buffer, then uses it as
 * the test stream for ReadFull, Copy and CloseOnDone. Blocking cases run on a jthread, which joins
 * when the test body ends, so a call that never returned would hang the test rather than fail it.
 */
#include "base/pipe.h"

#include <gtest/gtest.h>

#include <thread>

namespace vantrel::base {
namespace {

using namespace std::chrono_literals;

// Returns what one Read gives, or the error text in angle brackets, so that the end of the stream
// compares as a plain string.
std::string ReadSome(Stream& s, size_t n = 64) {
  std::vector<std::uint8_t> buf(n);
  auto r = s.Read(buf);
  if (!r) return "<" + r.error().Text() + ">";
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
}

TEST(Pipe, BothDirectionsInOrder) {
  auto [a, b] = Pipe();
  ASSERT_TRUE(WriteAll(*a, "hello"));
  ASSERT_TRUE(WriteAll(*b, "world"));
  EXPECT_EQ(ReadSome(*b), "hello");
  EXPECT_EQ(ReadSome(*a), "world");
}

TEST(Pipe, HalfCloseLetsTheOtherWayGoOn) {
  auto [a, b] = Pipe();
  ASSERT_TRUE(WriteAll(*a, "last"));
  ASSERT_TRUE(a->CloseWrite());
  EXPECT_EQ(ReadSome(*b), "last");
  EXPECT_EQ(ReadSome(*b), "<EOF>");
  // a can still read what b sends, and b can still write.
  ASSERT_TRUE(WriteAll(*b, "reply"));
  EXPECT_EQ(ReadSome(*a), "reply");
  // a's writing is over.
  auto w = a->Write(AsBytes("more"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrClosedPipe));
}

TEST(Pipe, CloseEndsPeerAfterData) {
  auto [a, b] = Pipe();
  ASSERT_TRUE(WriteAll(*a, "tail"));
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(ReadSome(*b), "tail");
  EXPECT_EQ(ReadSome(*b), "<EOF>");
  auto w = b->Write(AsBytes("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrClosedPipe));
  // The closed end fails its own calls.
  std::uint8_t buf[4];
  EXPECT_TRUE(Is(a->Read(buf).error(), ErrClosed));
  EXPECT_TRUE(Is(a->Write(AsBytes("x")).error(), ErrClosed));
  EXPECT_TRUE(Is(a->Close().error(), ErrClosed));
}

TEST(Pipe, CloseEndsBlockedReadAndWrite) {
  auto [a, b] = Pipe(8);
  std::jthread reader([&] {
    std::uint8_t buf[4];
    auto r = a->Read(buf);
    EXPECT_TRUE(!r && Is(r.error(), ErrClosed));
  });
  std::vector<std::uint8_t> big(64, 'x');
  std::jthread writer([&] {
    // b never reads, so this blocks once the 8-byte buffer is full.
    auto w = a->Write(big);
    EXPECT_TRUE(!w && Is(w.error(), ErrClosed));
  });
  // Gives both threads time to block; if Close came first, the calls would fail with ErrClosed all
  // the same.
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(a->Close());
}

TEST(Pipe, BoundedBufferMovesLargeWrites) {
  // 300000 bytes through a 1024-byte buffer need many rounds of filling and draining, so both
  // sides must keep waking each other.
  auto [a, b] = Pipe(1024);
  std::vector<std::uint8_t> data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::jthread writer([&] {
    EXPECT_TRUE(WriteAll(*a, data));
    EXPECT_TRUE(a->CloseWrite());
  });
  std::vector<std::uint8_t> got(data.size());
  ASSERT_TRUE(ReadFull(*b, got));
  EXPECT_EQ(got, data);
  std::uint8_t extra;
  EXPECT_TRUE(Is(ReadFull(*b, {&extra, 1}).error(), ErrEOF));
}

TEST(Stream, ReadFullUnexpectedEnd) {
  auto [a, b] = Pipe();
  ASSERT_TRUE(WriteAll(*a, "abc"));
  ASSERT_TRUE(a->CloseWrite());
  std::uint8_t buf[5];
  // Three of five bytes arrive before the end, so got is 3 and the end is reported as unexpected.
  auto r = ReadFull(*b, buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrUnexpectedEOF));
}

TEST(Stream, CopyUntilEnd) {
  auto [a, b] = Pipe();
  // The 1 MiB buffer holds all 100000 bytes, so Copy never blocks on writing though nobody reads
  // d.
  auto [c, d] = Pipe(1 << 20);
  std::string text(100000, 'q');
  std::jthread w([&] {
    ASSERT_TRUE(WriteAll(*a, text));
    ASSERT_TRUE(a->CloseWrite());
  });
  auto n = Copy(*c, *b);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, text.size());
}

TEST(Stream, CloseOnDoneEndsBlockedRead) {
  auto [a, b] = Pipe();
  auto ctx = Context::WithTimeout(Context::Background(), 20ms);
  // Nothing is ever written, so only the 20 ms timeout closing a can end the Read; reg must live
  // until then.
  auto reg = CloseOnDone(ctx, a);
  std::uint8_t buf[4];
  auto r = a->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed));
}

}  // namespace
}  // namespace vantrel::base
