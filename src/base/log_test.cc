/*
 * Captures lines through a sink to check the time prefix and the single closing line feed.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace vantrel::base {
namespace {

TEST(Log, LinesBeginWithLocalTime) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Logf("vantrel: session: {}", "ok");
  LogLine("already ended\n");
  // Drops the sink before lines goes out of scope, since the lambda holds a reference to it.
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} vantrel: session: ok\n$)");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" already ended\n")) << lines[1];
  EXPECT_EQ(lines[1].find('\n'), lines[1].size() - 1);
}

}  // namespace
}  // namespace vantrel::base
