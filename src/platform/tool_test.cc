/*
 * Tests PowerShell quoting and encoding on fixed strings, and runTool and runElevated against a
 * real helper program. The helper takes argument pairs as steps, so a test scripts what its child
 * prints, how long it sleeps and which code it returns. The signal test changes state of its own
 * process and puts it back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#endif

#include "base/codec.h"
#include "platform/elevate.h"
#include "platform/powershell.h"
#include "platform/process.h"
#include "platform/tool.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

// The helper must sit in the same folder as the test binary.
std::string childPath() {
  auto dir = std::filesystem::path(ExecutablePath()).parent_path();
#ifdef _WIN32
  return (dir / "tool_test_child.exe").string();
#else
  return (dir / "tool_test_child").string();
#endif
}

TEST(PowerShell, QuoteDoublesEverySingleQuoteAndNothingElse) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"O'Brien", "O''Brien"},
      {"C:\\Users\\Ana Pérez\\Vantrel.exe", "C:\\Users\\Ana Pérez\\Vantrel.exe"},
      {"\xE2\x80\x98x\xE2\x80\x99", "\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x99"},  // U+2018, U+2019
      {"a\xE2\x80\x9A"
       "b\xE2\x80\x9B",
       "a\xE2\x80\x9A\xE2\x80\x9A"
       "b\xE2\x80\x9B\xE2\x80\x9B"},  // U+201A/B
      {"$env:TEMP `n \"x\" ; rm -r", "$env:TEMP `n \"x\" ; rm -r"},
      {"''", "''''"},
      {"\xFF'\xC3", "\xFF''\xC3"},  // broken UTF-8 passes through, quotes still doubled
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(psQuote(c.in), c.want) << c.in;
}

std::u16string decodePS(const std::string& b64) {
  auto bytes = base::Base64Decode(b64);
  EXPECT_TRUE(bytes);
  std::u16string out;
  // A failed decode skips the loop, so the test fails without reading a missing value. Each byte
  // pair is joined low byte first: 41 00 gives U+0041.
  for (size_t i = 0; bytes && i + 1 < bytes->size(); i += 2)
    out += static_cast<char16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8));
  return out;
}

TEST(PowerShell, EncodedCommandIsUTF16LittleEndianBase64) {
  // "A" becomes the two bytes 41 00, which Base64 writes as QQA=.
  EXPECT_EQ(encodePS("A"), "QQA=");
  EXPECT_EQ(encodePS(""), "");
  EXPECT_EQ(decodePS(encodePS("Write-Host 'Ñandú € $x `'")), u"Write-Host 'Ñandú € $x `'");
  EXPECT_EQ(decodePS(encodePS("\xF0\x9F\x98\x80")), u"\U0001F600");  // a surrogate pair
  // C3 opens a two-byte sequence that "(" can't continue, so only C3 is replaced and "(" survives.
  EXPECT_EQ(decodePS(encodePS("a\xC3(b")), u"a\uFFFD(b");
  EXPECT_EQ(decodePS(encodePS("\xED\xA0\x80")), u"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
}

TEST(Tool, KeepsOutputErrorAndExitCode) {
  auto run = runTool(childPath(), {"out", "hola", "err", "mal", "exit", "3"}, 20s);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->code, 3);
  EXPECT_EQ(run->out, "hola");
  EXPECT_EQ(run->err, "mal");
  EXPECT_EQ(run->Combined(), "holamal");
}

TEST(Tool, EndsAToolThatRunsPastItsLimit) {
  // The child would sleep for 60 s, so a prompt return depends on it being killed at 300 ms.
  auto run = runTool(childPath(), {"out", "a", "sleep", "60000"}, 300ms);
  ASSERT_FALSE(run);
  EXPECT_TRUE(base::Is(run.error(), ErrToolTimeout)) << run.error().Text();
  EXPECT_NE(run.error().Text().find("no terminó"), std::string::npos) << run.error().Text();
}

#ifndef _WIN32
// The engine blocks SIGINT and SIGTERM in its threads (they are for its own
// sigwait) and ignores SIGPIPE; a tool it starts begins with neither.
TEST(Tool, StartsWithTheSignalsOfAFreshProgram) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // The SIGPIPE setting belongs to the whole process, so the old one is kept and restored after
  // the run.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  base::Result<ToolRun> run = base::Fail(base::Error("not run"));
  // A signal mask belongs to one thread. Blocking in a thread that then ends leaves the test's own
  // mask as it was.
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    run = runTool(childPath(), {"signals", "-"}, 20s);
  }).join();
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(run) << run.error().Text();
  // Both lists are empty: the child found nothing blocked and SIGPIPE not ignored.
  EXPECT_EQ(run->out, "blocked: ignored:");
}
#endif

TEST(Tool, MissingProgramIsAnError) {
  // The folder exists and only the program is missing.
  auto missing = (std::filesystem::path(childPath()).parent_path() / "no-such-tool").string();
  EXPECT_FALSE(runTool(missing, {}, 5s));
}

TEST(Elevate, RunsTheProgramAndGivesItsExitCode) {
#ifndef _WIN32
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (else pkexec asks)";
#endif
  auto code = runElevated(childPath(), {"exit", "5"}, false, 20s);
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, 5);
}

}  // namespace
}  // namespace vantrel::platform
