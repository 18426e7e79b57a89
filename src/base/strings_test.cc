/*
 * Checks trimming, including that a UTF-8 no-break space (C2 A0) and a NUL byte stay, as neither
 * is ASCII white space.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace vantrel::base {
namespace {

TEST(Strings, TrimSpace) {
  struct Case {
    std::string_view in, want;
  };
  for (Case c : {Case{"", ""}, Case{" \t\r\n\v\f", ""}, Case{"  a b  ", "a b"}, Case{"abc\n", "abc"},
                 Case{"\xc2\xa0x", "\xc2\xa0x"}, Case{std::string_view("\0x", 2), std::string_view("\0x", 2)}}) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace vantrel::base
