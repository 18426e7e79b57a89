/*
 * Runs the file functions on real files under the system's temporary folder. The fixture only
 * picks a random path and leaves creating it to the tests, then removes whatever is there
 * afterwards. Contents are checked by reading them back, so the tests of writing depend on
 * ReadTextFile() as well.
 */
#include "base/file.h"

#include <gtest/gtest.h>

#include <random>

#include "base/stream.h"

namespace vantrel::base {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / fmt::format("vantrel-file-test-{}", rd());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// Asked at run time, so the permission checks are compiled on every platform and merely skipped on
// Windows.
bool HasModeBits() {
#if defined(_WIN32)
  return false;
#else
  return true;
#endif
}

TEST_F(FileTest, FoldersAndPrivateFiles) {
  fs::path nested = dir_ / "a" / "b";
  // The fixture's folder does not exist yet either, so this makes three levels in one call.
  ASSERT_TRUE(MakeDirs(nested));
  ASSERT_TRUE(MakeDirs(nested));  // again: nothing to do
  fs::path f = nested / "secret.key";
  ASSERT_TRUE(WriteFile(f, std::string_view("k1")));
  EXPECT_EQ(ReadTextFile(f, 100).value(), "k1");
  if (HasModeBits()) {
    // The mask drops the set-id and sticky bits, leaving the nine permission bits to compare with
    // 0700.
    EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(FileTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  ASSERT_TRUE(MakeDirs(dir_));
  fs::path f = dir_ / "prefs.json";
  ASSERT_TRUE(AtomicWriteFile(f, std::string_view("old")));
  ASSERT_TRUE(AtomicWriteFile(f, std::string_view("new content")));
  EXPECT_EQ(ReadTextFile(f, 100).value(), "new content");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  // A temporary file left by either write would raise the count above 1.
  EXPECT_EQ(entries, 1);
  if (HasModeBits()) {
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(FileTest, ReadLimitAndMissing) {
  ASSERT_TRUE(MakeDirs(dir_));
  fs::path f = dir_ / "big";
  ASSERT_TRUE(WriteFile(f, std::string(5000, 'x')));
  EXPECT_TRUE(ReadFile(f, 5000));
  // One byte below the size fails, while the exact size passed above: the limit is inclusive.
  auto r = ReadFile(f, 4999);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("larger than 4999 bytes"), std::string::npos);
  auto m = ReadFile(dir_ / "nope", 10);
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), ErrNotExist));
}

TEST_F(FileTest, AtomicWriteIntoMissingFolderFails) {
  // The temporary file would lie in the same missing folder, so the call fails before any rename.
  auto st = AtomicWriteFile(dir_ / "missing" / "x", std::string_view("data"));
  EXPECT_FALSE(st);
}

TEST_F(FileTest, CreateNewFileIsExclusiveAndPrivate) {
  ASSERT_TRUE(MakeDirs(dir_));
  fs::path f = dir_ / "log.gz";
  auto w = CreateNewFile(f);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write(AsBytes(std::string_view("one "))));
  ASSERT_TRUE((*w)->Write(AsBytes(std::string_view("two"))));
  if (HasModeBits()) {
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  // A second maker of the same name fails and leaves the first one's file be.
  auto again = CreateNewFile(f);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrExist));
  ASSERT_TRUE((*w)->Close());
  // Close() has marked the writer as closed, so this write is refused and the content stays "one
  // two".
  EXPECT_FALSE((*w)->Write(AsBytes(std::string_view("late"))));
  EXPECT_EQ(ReadTextFile(f, 100).value(), "one two");
}

}  // namespace
}  // namespace vantrel::base
