// Mode bits where an existing file is overwritten. Playing another user
// needs root (the child process drops to "nobody"); elsewhere these skip.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "base/file.h"

namespace vantrel::base {
namespace {

constexpr uid_t kNobody = 65534;

class FilePosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("vantrel-file-posix-{:x}", std::random_device{}());
    fs::create_directories(dir_);
    // Reachable by the other user, as a folder of a user's profile is.
    fs::permissions(dir_, static_cast<fs::perms>(0755));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static uid_t Owner(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_uid;
  }
  void Plant(const fs::path& p, std::string_view content, mode_t mode, uid_t owner) {
    ASSERT_TRUE(WriteFile(p, content, 0600));
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    if (owner != ::geteuid()) {
      ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    }
  }
  fs::path dir_;
};

TEST_F(FilePosixTest, AnExistingFileOpenToOthersIsRewrittenPrivate) {
  fs::path f = dir_ / "identity.key";
  Plant(f, "old key, long enough to see truncation", 0666, ::geteuid());
  ASSERT_TRUE(WriteFile(f, std::string_view("new")));
  EXPECT_EQ(Mode(f), 0600u);
  EXPECT_EQ(ReadTextFile(f, 100).value(), "new");
}

// Another user's file that we may write but not chmod: the write fails and
// leaves the file as it was, rather than putting a key into a file that
// others read.
TEST_F(FilePosixTest, WhenTheModeCannotBeSetNothingIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  fs::path f = dir_ / "j2534.key";
  Plant(f, "old", 0666, 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(77);
    auto st = WriteFile(f, std::string_view("secret key"), 0600);
    if (st) ::_exit(1);
    ::_exit(st.error().Text().starts_with("chmod ") ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become nobody here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write succeeded; 2: it failed for another reason";
  EXPECT_EQ(ReadTextFile(f, 100).value(), "old");
  EXPECT_EQ(Mode(f), 0666u);
}

// A leftover temporary file of another user under the name the atomic write
// would pick is not reused: the file moved into place is our own and 0600.
TEST_F(FilePosixTest, AtomicWriteNeverReusesALeftoverTemporary) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  fs::path f = dir_ / "session.bin";
  // The temporary names are the file's name, ".tmp", the process id and a
  // counter of this process's atomic writes.
  for (int i = 0; i < 256; ++i) {
    Plant(fs::path(f.string() + fmt::format(".tmp{}-{}", ::getpid(), i)), "stale", 0666, kNobody);
  }
  ASSERT_TRUE(AtomicWriteFile(f, std::string_view("fresh")));
  EXPECT_EQ(ReadTextFile(f, 100).value(), "fresh");
  EXPECT_EQ(Owner(f), ::geteuid());
  EXPECT_EQ(Mode(f), 0600u);
}

}  // namespace
}  // namespace vantrel::base
