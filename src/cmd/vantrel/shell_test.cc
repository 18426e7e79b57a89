/*
 * Checks the log file's life (creation, appending, rotation, failure to open) against real files,
 * and the pre-parse reading of the arguments as a pure function. The log tests share a fixture
 * that gives each a folder of its own and detaches the global log sink afterwards. Lines go in
 * through base::LogLine, so the sink that setupLog installs is tested too.
 */
#include "cmd/vantrel/shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include <fmt/ranges.h>

#include "base/file.h"
#include "base/log.h"

namespace vantrel::cmd {
namespace {

namespace fs = std::filesystem;

// The random suffix keeps parallel runs apart. TearDown resets the sink before removing the
// folder, so no later line is sent to a log of this test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("vantrel-log-{:x}", std::random_device{}());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    base::SetLogSink(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string read(const fs::path& p) { return *base::ReadTextFile(p, 8 << 20); }
  fs::path dir_;
};

// Each inner scope stands for one run of the program: leaving it closes the log, and the second
// setupLog must append rather than truncate.
TEST_F(LogTest, AppendsTimedLinesToAPrivateFile) {
  {
    LogFile log = setupLog(dir_.string());
    ASSERT_TRUE(log.IsOpen());
    base::LogLine("vantrel: first");
  }
  {
    LogFile log = setupLog(dir_.string());
    base::LogLine("vantrel: second");
  }
  std::string text = read(dir_ / "vantrel.log");
  // "2026/12/20 05:28:57 vantrel: first\n", then the second start's line.
  ASSERT_EQ(text.size(), 2 * 20 + std::string("vantrel: first\nvantrel: second\n").size()) << text;
  // The time stamp and its space take 20 characters; the next 15 are the 14 of the message and its
  // newline.
  EXPECT_EQ(text.substr(20, 15), "vantrel: first\n");
  EXPECT_EQ(text[4], '/');
  EXPECT_EQ(text[13], ':');
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir_ / "vantrel.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// Tests both sides of the limit: 2097152 bytes stay in place, one byte more moves the log.
TEST_F(LogTest, MovesALogPastTwoMebibytesAside) {
  struct Case {
    size_t size;
    bool moved;
  };
  for (Case c : {Case{2 * 1024 * 1024, false}, Case{2 * 1024 * 1024 + 1, true}}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // An older ".old" is present in both cases, so the move must replace it and the other case
    // must leave it alone.
    ASSERT_TRUE(base::WriteFile(dir_ / "vantrel.log.old", std::string_view("older")));
    ASSERT_TRUE(base::WriteFile(dir_ / "vantrel.log", std::string(c.size, 'x')));
    {
      LogFile log = setupLog(dir_.string());
      base::LogLine("new");
    }
    if (c.moved) {
      EXPECT_EQ(fs::file_size(dir_ / "vantrel.log.old"), c.size);
      EXPECT_EQ(read(dir_ / "vantrel.log").substr(20), "new\n");
    } else {
      EXPECT_EQ(read(dir_ / "vantrel.log.old"), "older");
      // One added line: 20 characters of time stamp plus the 4 of "new\n".
      EXPECT_EQ(fs::file_size(dir_ / "vantrel.log"), c.size + 24);
    }
  }
}

// Nothing can be created beneath a regular file, so setupLog hands back a LogFile without a
// stream.
TEST_F(LogTest, WithoutAFileTheLogStaysOnStandardError) {
  ASSERT_TRUE(base::WriteFile(dir_ / "file", std::string_view("x")));
  LogFile log = setupLog((dir_ / "file").string());  // a file, not a folder
  EXPECT_FALSE(log.IsOpen());
}

// Which starts install the program, and which keep it where it is.
TEST(StartupArgs, OnlyAPlainStartInstalls) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string_view> env;
    bool portable;
    std::vector<std::string> waitPids;
  };
  // The environment rows show that only the exact value "1" counts, without trimming.
  const std::vector<Case> cases = {
      {{}, std::nullopt, false, {}},
      {{"--installed"}, std::nullopt, false, {}},
      // The updater's restart of the installed copy.
      {{"--wait-pid=4242", "--installed"}, std::nullopt, false, {"4242"}},
      {{"--wait-pid=x", "--wait-pid=0"}, std::nullopt, false, {"x", "0"}},
      // Any other option, in either spelling, runs the program in place.
      {{"-practice"}, std::nullopt, true, {}},
      {{"--data", "C:\\otra"}, std::nullopt, true, {}},
      {{"-installed"}, std::nullopt, true, {}},
      {{"--wait-pid", "12"}, std::nullopt, true, {}},
      // A bare word or an empty argument is no option.
      {{"", "archivo"}, std::nullopt, false, {}},
      {{}, "1", true, {}},
      {{}, "0", false, {}},
      {{}, "", false, {}},
      {{}, "1 ", false, {}},
  };
  for (const auto& c : cases) {
    StartupArgs s = readStartupArgs(c.args, c.env);
    std::string what = fmt::format("{} env={}", fmt::join(c.args, " "), c.env ? *c.env : "unset");
    EXPECT_EQ(s.portable, c.portable) << what;
    EXPECT_EQ(s.waitPids, c.waitPids) << what;
    EXPECT_FALSE(s.uninstall) << what;
  }
  // Each argument is judged by itself, so an option in front does not hide "--uninstall", while
  // the single-dash spelling is not recognised.
  EXPECT_TRUE(readStartupArgs({"-practice", "--uninstall"}, std::nullopt).uninstall);
  EXPECT_FALSE(readStartupArgs({"-uninstall"}, std::nullopt).uninstall);
  EXPECT_TRUE(readStartupArgs({"--install"}, std::nullopt).install);
}

}  // namespace
}  // namespace vantrel::cmd
