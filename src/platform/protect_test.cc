#include "platform/protect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/file.h"

#ifndef _WIN32
#include <unistd.h>

#include "platform/protect_posix.h"
#endif

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    // Keep the per-user secret out of the real home folder.
    dir_ = fs::temp_directory_path() / fmt::format("vantrel-protect-{:x}", std::random_device{}());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
#endif
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(ProtectTest, RoundTripsAndHidesTheData) {
  std::string secret = "session-0123456789abcdef";
  auto blob = Protect(base::AsBytes(secret));
  ASSERT_TRUE(blob) << blob.error().Text();
  EXPECT_EQ(base::AsString(*blob).find(secret), std::string::npos);
  auto back = Unprotect(*blob);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(base::AsString(*back), secret);

  auto empty = Protect({});
#ifdef _WIN32
  // Wine's data protection refuses empty input; where it is accepted it
  // must come back empty.
  if (!empty) return;
#endif
  ASSERT_TRUE(empty) << empty.error().Text();
  auto none = Unprotect(*empty);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

TEST_F(ProtectTest, RefusesEmptyDamagedAndForeignInput) {
  auto e = Unprotect({});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "empty");

  auto blob = Protect(base::AsBytes(std::string_view("abc")));
  ASSERT_TRUE(blob);
#ifndef _WIN32
  // Every byte counts here. (The system's own format on Windows is checked
  // by the system; Wine's copy of it does not cover every byte.)
  for (size_t i : {size_t{0}, blob->size() / 2, blob->size() - 1}) {
    base::Bytes bad = *blob;
    bad[i] ^= 0x01;
    EXPECT_FALSE(Unprotect(bad)) << "flipped byte " << i;
  }
#endif
  base::Bytes cut(blob->begin(), blob->end() - 1);
  EXPECT_FALSE(Unprotect(cut));
  EXPECT_FALSE(Unprotect(base::AsBytes(std::string_view("plain text, never protected"))));
}

#ifndef _WIN32

TEST_F(ProtectTest, AnotherUserOrAnotherComputerCannotUnprotect) {
  posix::ProtectKeyPlace mine{dir_ / "a" / "protect.key", "machine-one"};
  auto blob = posix::ProtectWith(mine, base::AsBytes(std::string_view("sid")));
  ASSERT_TRUE(blob) << blob.error().Text();
  ASSERT_TRUE(posix::UnprotectWith(mine, *blob));

  // The secret is this user's own: mode 0600 in a 0700 folder.
  EXPECT_EQ(fs::status(mine.secret_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(mine.secret_file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  posix::ProtectKeyPlace other_user{dir_ / "b" / "protect.key", "machine-one"};
  ASSERT_TRUE(posix::ProtectWith(other_user, {}));  // the other user has a secret of their own
  EXPECT_FALSE(posix::UnprotectWith(other_user, *blob));

  posix::ProtectKeyPlace other_computer{mine.secret_file, "machine-two"};
  EXPECT_FALSE(posix::UnprotectWith(other_computer, *blob));

  // Unprotecting never makes a secret: without one it simply fails.
  posix::ProtectKeyPlace fresh{dir_ / "c" / "protect.key", "machine-one"};
  EXPECT_FALSE(posix::UnprotectWith(fresh, *blob));
  EXPECT_FALSE(fs::exists(fresh.secret_file));
}

TEST_F(ProtectTest, RefusesASecretOthersCanRead) {
  posix::ProtectKeyPlace place{dir_ / "p" / "protect.key", "machine-one"};
  auto blob = posix::ProtectWith(place, base::AsBytes(std::string_view("sid")));
  ASSERT_TRUE(blob);
  fs::permissions(place.secret_file, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  EXPECT_FALSE(posix::UnprotectWith(place, *blob));
  EXPECT_FALSE(posix::ProtectWith(place, {}));
}

// A leftover temporary secret of another user under this process's name is
// not linked into place (which would leave a secret that is not ours and so
// fails every later call).
TEST_F(ProtectTest, ALeftoverTemporarySecretIsNotReused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  posix::ProtectKeyPlace place{dir_ / "t" / "protect.key", "machine-one"};
  ASSERT_TRUE(base::MakeDirs(place.secret_file.parent_path()));
  fs::path tmp = place.secret_file.string() + fmt::format(".tmp{}", ::getpid());
  ASSERT_TRUE(base::WriteFile(tmp, std::string(32, 'x'), 0600));
  ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(tmp.c_str(), 0666), 0);
  auto blob = posix::ProtectWith(place, base::AsBytes(std::string_view("sid")));
  ASSERT_TRUE(blob) << blob.error().Text();
  EXPECT_NE(*base::ReadTextFile(place.secret_file, 100), std::string(32, 'x'));
  EXPECT_EQ(base::AsString(*posix::UnprotectWith(place, *blob)), "sid");
}

TEST_F(ProtectTest, KeepsOneSecretAcrossCalls) {
  posix::ProtectKeyPlace place{dir_ / "k" / "protect.key", "machine-one"};
  auto a = posix::ProtectWith(place, base::AsBytes(std::string_view("one")));
  auto secret = base::ReadFile(place.secret_file, 100);
  auto b = posix::ProtectWith(place, base::AsBytes(std::string_view("two")));
  ASSERT_TRUE(a && b && secret);
  EXPECT_EQ(*base::ReadFile(place.secret_file, 100), *secret);
  EXPECT_EQ(secret->size(), 32u);
  EXPECT_EQ(base::AsString(*posix::UnprotectWith(place, *a)), "one");
  EXPECT_EQ(base::AsString(*posix::UnprotectWith(place, *b)), "two");
}

#endif

}  // namespace
}  // namespace vantrel::platform
