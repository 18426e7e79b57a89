/*
 * Exercises the lock file and the browser lookup against real files in a scratch folder, without
 * starting a browser. The lock tests take, publish to and release a lock within one process, then
 * read the address back through the static reader. The lookup and argument tests check plain
 * return values, so they need no desktop.
 */
#include "platform/desktop_posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/file.h"

namespace vantrel::platform::posix {
namespace {

namespace fs = std::filesystem;

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps runs at the same time out of each other's folder.
    root_ = fs::temp_directory_path() / fmt::format("vantrel-desktop-{:x}", std::random_device{}());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // With an error code the removal does not throw, so a failed cleanup does not fail the test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
  void put(const fs::path& f, std::string_view text, int mode) {
    fs::create_directories(f.parent_path());
    ASSERT_TRUE(base::WriteFile(f, text, mode));
  }
  fs::path root_;
};

TEST_F(DesktopTest, OneLockHolderPerDataFolderAndNothingStaleAfterIt) {
  auto first = InstanceLock::Acquire(root_);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(*first);
  // Another open of the same file (as a second process makes) cannot have it.
  auto second = InstanceLock::Acquire(root_);
  ASSERT_TRUE(second) << second.error().Text();
  // Two levels: the result holds a value, but its pointer is null, which means held elsewhere.
  // flock belongs to each open of the file, so one process can conflict with itself.
  EXPECT_FALSE(*second);

  EXPECT_EQ(InstanceLock::PublishedAddress(root_), "");
  ASSERT_TRUE((*first)->Publish("http://127.0.0.1:4000/?k=abc"));
  ASSERT_TRUE((*first)->Publish("http://127.0.0.1:4001/?k=def"));
  EXPECT_EQ(InstanceLock::PublishedAddress(root_), "http://127.0.0.1:4001/?k=def");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "vantrel.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Ending the holder frees the lock and takes the address (and its token)
  // along; the file that stays behind is no obstacle.
  first->reset();
  EXPECT_EQ(InstanceLock::PublishedAddress(root_), "");
  auto again = InstanceLock::Acquire(root_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(*again);
}

TEST_F(DesktopTest, ACrashedHoldersAddressIsNotReused) {
  // What a copy that was killed left in the file.
  put(root_ / "vantrel.lock", "http://127.0.0.1:4000/?k=old\n", 0600);
  auto lock = InstanceLock::Acquire(root_);
  // Acquire empties the file once it has the lock, so the old address is gone before anything is
  // published.
  ASSERT_TRUE(lock && *lock);
  EXPECT_EQ(InstanceLock::PublishedAddress(root_), "");
}

TEST_F(DesktopTest, OnlyThePagesAddressIsOpenedForASecondStart) {
  for (std::string text : {"https://example.com/\n", "file:///etc/passwd\n", "http://127.0.0.1:1/ --x\n",
                           "--no-sandbox\n", "http://127.0.0.10:1/\n", ""}) {
    SCOPED_TRACE(text);
    put(root_ / "vantrel.lock", text, 0600);
    EXPECT_EQ(InstanceLock::PublishedAddress(root_), "");
  }
}

TEST_F(DesktopTest, FindsTheFirstAppBrowserInAbsoluteFoldersOnly) {
  fs::path a = root_ / "a", b = root_ / "b";
  put(a / "google-chrome", "#!/bin/sh\n", 0755);
  put(a / "chromium", "not executable", 0644);
  put(b / "chromium", "#!/bin/sh\n", 0755);
  struct Case {
    std::string path;
    std::string want;
  };
  // Names are the outer loop and folders the inner one. In "a", chromium lacks the execute bit, so
  // google-chrome wins until "b" is added.
  const Case cases[] = {
      {"", ""},
      {a.string(), (a / "google-chrome").string()},
      // chromium is preferred, wherever it lies on the path.
      {a.string() + ":" + b.string(), (b / "chromium").string()},
      // A relative entry would run whatever lies in the current folder.
      {"b:" + fs::relative(b).string(), ""},
      {":" + a.string(), (a / "google-chrome").string()},
  };
  // From here "b" names a folder with a runnable chromium, so the empty answer comes from the
  // entry being relative.
  fs::current_path(root_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FindAppBrowser(c.path), c.want);
  }
}

TEST(AppBrowserArgsTest, AppModeWithItsOwnProfileAndNoSandboxOnlyForRoot) {
  auto user = AppBrowserArgs("http://127.0.0.1:5/?k=t", "/d/webview", false);
  auto root = AppBrowserArgs("http://127.0.0.1:5/?k=t", "/d/webview", true);
  auto has = [](const std::vector<std::string>& v, const std::string& a) {
    return std::find(v.begin(), v.end(), a) != v.end();
  };
  for (const auto* v : {&user, &root}) {
    EXPECT_TRUE(has(*v, "--app=http://127.0.0.1:5/?k=t"));
    EXPECT_TRUE(has(*v, "--user-data-dir=/d/webview"));
    EXPECT_TRUE(has(*v, "--window-size=1120,760"));
  }
  EXPECT_FALSE(has(user, "--no-sandbox"));
  EXPECT_TRUE(has(root, "--no-sandbox"));
}

}  // namespace
}  // namespace vantrel::platform::posix
