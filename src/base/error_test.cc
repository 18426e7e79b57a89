/*
 * Checks what survives wrapping: identity, cause and detail stay reachable from the outermost
 * error, while equal text alone proves nothing. The tests build short chains with Errorf(), As()
 * and WithDetail() and query them from the top.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace vantrel::base {
namespace {

const Error ErrSample = Error::Sentinel("sample: fixed");

TEST(Error, IsSeesThroughWrapping) {
  Error once = Errorf("layer one: {}", ErrSample);
  Error twice = Errorf("layer two: {}", once);
  EXPECT_EQ(twice.Text(), "layer two: layer one: sample: fixed");
  EXPECT_TRUE(Is(ErrSample, ErrSample));
  EXPECT_TRUE(Is(once, ErrSample));
  EXPECT_TRUE(Is(twice, ErrSample));
  ASSERT_NE(twice.Cause(), nullptr);
  EXPECT_EQ(twice.Cause()->Text(), "layer one: sample: fixed");
}

TEST(Error, SameTextIsNotSameIdentity) {
  Error lookalike("sample: fixed");
  EXPECT_FALSE(Is(lookalike, ErrSample));
  // Each Sentinel() call draws a new id, so equal text still gives a different error.
  Error other = Error::Sentinel("sample: fixed");
  EXPECT_FALSE(Is(other, ErrSample));
  // A plain error is never a sentinel, not even of itself.
  EXPECT_FALSE(Is(lookalike, lookalike));
}

TEST(Error, AsAddsIdentityKeepsText) {
  Error base = Errorf("read: {}", ErrEOF);
  Error marked = base.As(ErrSample);
  EXPECT_EQ(marked.Text(), "read: EOF");
  EXPECT_TRUE(Is(marked, ErrSample));
  // The chain is marked (ErrSample's id), then base (no id), then ErrEOF, so the walk meets both
  // identities.
  EXPECT_TRUE(Is(marked, ErrEOF));
}

TEST(Error, ErrorfWithoutErrorHasNoCause) {
  Error e = Errorf("public key must be {} bytes, got {}", 32, 31);
  EXPECT_EQ(e.Text(), "public key must be 32 bytes, got 31");
  EXPECT_EQ(e.Cause(), nullptr);
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Failf("half: {} is odd", v);
  return v / 2;
}

TEST(Error, ResultCarriesValueOrError) {
  EXPECT_EQ(Half(8).value(), 4);
  auto r = Half(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "half: 3 is odd");
  EXPECT_EQ(fmt::format("{}", r.error()), "half: 3 is odd");
}

struct CodeDetail : ErrorDetail {
  explicit CodeDetail(int c) : code(c) {}
  int code;
};
// Never attached to an error here, so the lookup has to pass over a detail of another type and
// return nullptr.
struct OtherDetail : ErrorDetail {};

TEST(Error, DetailIsFoundThroughWrappingAndKeepsIdentity) {
  Error sentinel = Error::Sentinel("gone");
  // As() starts a new node without a detail and WithDetail() copies that node, so identity and
  // detail end up on the same level.
  Error inner = Error("device: busy").As(sentinel).WithDetail(std::make_shared<CodeDetail>(14));
  EXPECT_EQ(inner.Text(), "device: busy");
  EXPECT_TRUE(Is(inner, sentinel));
  Error outer = Errorf("open: {}", inner);
  const CodeDetail* d = DetailOf<CodeDetail>(outer);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 14);
  // Detail() looks at the outer node alone; the detail sits one level down, on the cause.
  EXPECT_EQ(outer.Detail(), nullptr);
  EXPECT_EQ(DetailOf<OtherDetail>(outer), nullptr);
  EXPECT_EQ(DetailOf<CodeDetail>(Error("plain")), nullptr);
}

}  // namespace
}  // namespace vantrel::base
