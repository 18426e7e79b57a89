// The updater against a real HTTPS server (tests/update/testserver.cc, run
// by with_server.sh) with the test's own authority and key pair: the
// checks of one fetch, the swap, the schedule, and a real restart of a
// stand-in program as its newer version.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/file.h"
#include "base/log.h"
#include "base/stream.h"
#include "crypto/crypto.h"
#include "platform/process.h"
#include "testos.h"
#include "update/manifest.h"
#include "update/updater.h"

namespace vantrel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A missing file reads as "", so comparisons fail plainly instead of throwing, and a request log
// not yet written counts as empty.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The temporary stream is closed when the statement ends, so the server or the updater can read
// the whole file right after the call.
void writeAll(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

std::string sha256Hex(std::string_view data) { return base::HexEncode(crypto::Sha256(base::AsBytes(data))); }

// The server, the test key pair, and a fresh install folder per test.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(env("VANTREL_UPDATE_TEST_PORT").empty()) << "run through with_server.sh";
    // Inside vantrel::update, plain `testing` is the helper namespace of testos.h; GoogleTest's
    // has to be written `::testing`.
    std::string err = testing::TrustAuthority(env("VANTREL_UPDATE_TEST_CA"));
    ASSERT_EQ(err, "");
  }
  static void TearDownTestSuite() { testing::ForgetAuthority(); }

  void SetUp() override {
    std::array<std::uint8_t, 32> seed{};
    // A fixed seed gives the same key pair in each test and run.
    seed.fill(42);
    key_ = *crypto::Ed25519FromSeed(seed);
    www_ = env("VANTREL_UPDATE_TEST_DIR");
    // The host must be a name in the server's certificate, hence "localhost". The closing slash
    // lets file names be appended directly.
    base_ = "https://localhost:" + env("VANTREL_UPDATE_TEST_PORT") + "/";
    // The process id and the test's name keep runs and tests apart; the folder is still emptied
    // first in case an old run had the same id.
    dir_ = fs::temp_directory_path() /
           fmt::format("vantrel-update-{}-{}", CurrentPid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = dir_ / "Vantrel.exe";
    writeAll(exe_, "the installed program");
    s_.PublicKey = base::HexEncode(key_.public_key);
    // The installed version the cases are measured against: 1.2.0 is newer and 1.1.1 older. The
    // log checks below expect it too.
    s_.Version = "1.1.2";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw, so a file still in use cannot turn cleanup into a
    // failure.
    fs::remove_all(dir_, ec);
  }

  // Works on a copy, so the caller's manifest keeps its empty Sig. The JSON is put together
  // without escaping, so no field may contain a quote or a backslash.
  std::string sign(Manifest m) {
    m.Sig = base::HexEncode(*crypto::Ed25519Sign(key_.private_key, base::AsBytes(SignedText(m))));
    return fmt::format(R"({{"version":"{}","url":"{}","sha256":"{}","size":{},"sig":"{}"}})", m.Version,
                       m.URL, m.SHA256, m.Size, m.Sig);
  }
  // Serves `payload` as NAME.exe and a manifest for it as NAME.json
  // (`edit` changes the manifest before it is signed); points the settings
  // at it.
  void publish(const std::string& name, std::string_view payload,
               const std::function<void(Manifest&)>& edit = nullptr) {
    Manifest m{"1.2.0", base_ + name + ".exe", sha256Hex(payload), static_cast<std::int64_t>(payload.size()),
               ""};
    // Because the signature is made after the edit, it stays valid, and a refusal comes from the
    // edited field rather than from the signature.
    if (edit) edit(m);
    writeAll(www_ / (name + ".exe"), payload);
    writeAll(www_ / (name + ".json"), sign(m));
    s_.ManifestURL = base_ + name + ".json";
  }
  // Compares whole lines, so "x.exe" is not found in "x.exe.gone". The log is not cleared between
  // tests, so a name checked as not requested must not be fetched by any other test.
  bool requested(const std::string& name) {
    std::istringstream log(readAll(www_ / "requests.log"));
    for (std::string line; std::getline(log, line);) {
      if (line == name) return true;
    }
    return false;
  }
  // The program has its first contents, and neither a download nor a moved-aside copy is left next
  // to it.
  void expectUntouched() {
    EXPECT_EQ(readAll(exe_), "the installed program");
    EXPECT_FALSE(fs::exists(dir_ / kNewName));
    EXPECT_FALSE(fs::exists(dir_ / kOldName));
  }

  crypto::Ed25519KeyPair key_;
  // `www_` is the server's folder, shared by the tests; `dir_` is this test's install folder and
  // holds `exe_`.
  fs::path www_, dir_, exe_;
  std::string base_;
  Settings s_;
};

TEST_F(UpdaterTest, DownloadsAVerifiedNewerVersion) {
  const std::string payload(100000, 'N');
  // The second round signs the digest in capital letters, which must be accepted as the same hash.
  // It also finds the first round's download still in place.
  for (bool upper : {false, true}) {
    publish(upper ? "good-upper" : "good", payload, [&](Manifest& m) {
      if (upper) std::transform(m.SHA256.begin(), m.SHA256.end(), m.SHA256.begin(), ::toupper);
    });
    auto f = fetchUpdate(s_, exe_);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->Version, "1.2.0");
    EXPECT_EQ(fs::path(f->Path), dir_ / kNewName);
    EXPECT_EQ(readAll(f->Path), payload);
    // Fetching only puts the new file beside the program; swapping is applyUpdate's work.
    EXPECT_EQ(readAll(exe_), "the installed program");
  }
}

TEST_F(UpdaterTest, RefusalsLeaveTheProgramUntouched) {
  const std::string payload = "a newer program";
  std::array<std::uint8_t, 32> otherSeed{};
  auto other = *crypto::Ed25519FromSeed(otherSeed);
  struct Case {
    std::string name;
    std::function<void(Manifest&)> edit;
    std::string want;  // empty: no update and no error
    // Whether the program file should have been asked for, which shows if the refusal came before
    // or after the download.
    bool downloads;
  };
  const std::string mismatch = "downloaded update does not match its signed hash";
  const Case cases[] = {
      {"longer", [](Manifest& m) { m.Size -= 1; }, mismatch, true},
      {"shorter", [](Manifest& m) { m.Size += 1; }, mismatch, true},
      {"digest", [](Manifest& m) { m.SHA256 = sha256Hex("another program"); }, mismatch, true},
      {"http", [](Manifest& m) { m.URL.replace(0, 5, "http"); }, "update: download must be https", false},
      {"older", [](Manifest& m) { m.Version = "1.1.1"; }, "", false},
      {"same", [](Manifest& m) { m.Version = "v1.1.2"; }, "", false},
      {"missing", [](Manifest& m) { m.URL += ".gone"; }, "download HTTP 404 Not Found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.name, payload, c.edit);
    auto f = fetchUpdate(s_, exe_);
    if (c.want.empty()) {
      ASSERT_TRUE(f) << f.error().Text();
      // Success with an empty path is how fetchUpdate says there is nothing to install.
      EXPECT_EQ(f->Path, "");
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Text(), c.want);
    }
    // The "missing" case asks for a changed address, so its request is logged under the ".gone"
    // name.
    EXPECT_EQ(requested(c.name + ".exe") || requested(c.name + ".exe.gone"), c.downloads);
    expectUntouched();
  }

  // Signed by another key.
  publish("foreign", payload);
  // publish() has set up the payload and the manifest address; only its manifest is replaced, by
  // one with the same contents signed by the other key.
  Manifest m{"1.2.0", base_ + "foreign.exe", sha256Hex(payload), static_cast<std::int64_t>(payload.size()),
             ""};
  m.Sig = base::HexEncode(*crypto::Ed25519Sign(other.private_key, base::AsBytes(SignedText(m))));
  writeAll(www_ / "foreign.json",
           fmt::format(R"({{"version":"{}","url":"{}","sha256":"{}","size":{},"sig":"{}"}})", m.Version,
                       m.URL, m.SHA256, m.Size, m.Sig));
  auto f = fetchUpdate(s_, exe_);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "update: signature does not verify");
  // The signature is checked before the download, so a foreign manifest causes no request for its
  // program.
  EXPECT_FALSE(requested("foreign.exe"));
  expectUntouched();

  // The manifest's own answers.
  s_.ManifestURL = base_ + "unpublished.json";
  // A manifest that answers 404 counts as no update, not as an error, unlike the 404 for a program
  // above.
  auto none = fetchUpdate(s_, exe_);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->Path, "");
  // Cut off in the middle of the JSON and served with status 200, so it is the parsing that has to
  // fail.
  writeAll(www_ / "broken.json", "{\"version\":");
  writeAll(www_ / "failing.json", "{}");
  writeAll(www_ / "failing.json.status", "500");
  s_.ManifestURL = base_ + "failing.json";
  EXPECT_EQ(fetchUpdate(s_, exe_).error().Text(), "manifest HTTP 500 Internal Server Error");
  s_.ManifestURL = base_ + "broken.json";
  EXPECT_FALSE(fetchUpdate(s_, exe_));
  // A download the system does not trust (by address: the certificate
  // names "localhost" and 127.0.0.1, this is neither).
  s_.ManifestURL = "https://localhost.invalid:1/x.json";
  EXPECT_FALSE(fetchUpdate(s_, exe_));
  expectUntouched();
}

TEST_F(UpdaterTest, SwapsAndStartsTheNewCopy) {
  // Moving the installed program aside has to replace this file, not stop because of it.
  writeAll(dir_ / kOldName, "a leftover of an older update");
  writeAll(dir_ / kNewName, "the new program");
  std::vector<std::string> calls;
  auto st = applyUpdate(
      exe_, dir_ / kNewName, "1.1.2", "1.2.0", [&] { calls.push_back("release"); },
      [&](const std::string& exe, const std::vector<std::string>& args,
          const std::string& wd) -> base::Status {
        // By the time the new copy is started, the swap must already be done.
        EXPECT_EQ(readAll(exe), "the new program");
        calls.push_back(
            fmt::format("start {} {} {}", fs::path(exe) == exe_, fmt::join(args, " "), fs::path(wd) == dir_));
        return {};
      });
  ASSERT_TRUE(st) << st.error().Text();
  // The release callback has to come before the start. The new copy is given this process's id, so
  // that it can wait for it to end.
  EXPECT_THAT(calls, ::testing::ElementsAre(
                         "release", fmt::format("start true --installed --wait-pid={} true", CurrentPid())));
  EXPECT_EQ(readAll(exe_), "the new program");
  // The previous program is kept at this point; startUpdater removes it when the new copy runs.
  EXPECT_EQ(readAll(dir_ / kOldName), "the installed program");
  EXPECT_FALSE(fs::exists(dir_ / kNewName));
}

TEST_F(UpdaterTest, FailedSwapPutsTheProgramBack) {
  bool started = false;
  auto start = [&](const std::string&, const std::vector<std::string>&, const std::string&) -> base::Status {
    started = true;
    return {};
  };
  // The new file is gone before the second rename.
  auto st = applyUpdate(exe_, dir_ / kNewName, "1.1.2", "1.2.0", nullptr, start);
  ASSERT_FALSE(st);
  EXPECT_FALSE(started);
  expectUntouched();
  // No executable to move aside.
  writeAll(dir_ / kNewName, "the new program");
  // Here the first rename already fails, and the downloaded file must stay where it was.
  st = applyUpdate(dir_ / "Elsewhere.exe", dir_ / kNewName, "1.1.2", "1.2.0", nullptr, start);
  ASSERT_FALSE(st);
  EXPECT_FALSE(started);
  EXPECT_EQ(readAll(dir_ / kNewName), "the new program");
}

// Log lines as they are written, for waiting on one.
class LogWatch {
 public:
  LogWatch() {
    // The sink is called from the updater's thread as well, so the text is guarded by the mutex.
    // It holds `this`, so the destructor must take it out again.
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_ += line;
      cv_.notify_all();
    });
  }
  ~LogWatch() { base::SetLogSink(nullptr); }
  // Searches everything logged since construction, so a line written before the call is found at
  // once. Gives up after 30 s.
  bool WaitFor(const std::string& text) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return lines_.find(text) != std::string::npos; });
  }
  std::string Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string lines_;
};

TEST_F(UpdaterTest, OnlyTheInstalledCopyOfAReleaseChecks) {
  publish("never", "a newer program");
  // No delay, so an updater that wrongly became active would ask for the manifest straight away.
  s_.FirstCheck = 0s;
  // First the program lies outside the install folder; then the folder is right but the version is
  // "dev". Either alone must keep the updater inactive.
  UpdaterOptions o{.settings = s_, .exePath = exe_.string(), .installDir = (dir_ / "other").string()};
  EXPECT_FALSE(startUpdater(o)->Active());
  o.installDir = dir_.string();
  o.settings.Version = "dev";
  EXPECT_FALSE(startUpdater(o)->Active());
  EXPECT_FALSE(requested("never.json"));

  // The install folder ignores letter case; the leftover goes at start.
  writeAll(dir_ / kOldName, "the previous program");
  o.settings = s_;
  // Long enough that this active updater makes no request during the test.
  o.settings.FirstCheck = 1h;
  // For a folder "/tmp/x" this gives "/TMP/X/": neither the case nor the closing slash may matter.
  std::string upper = dir_.string();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  o.installDir = upper + "/";
  auto u = startUpdater(o);
  EXPECT_TRUE(u->Active());
  EXPECT_FALSE(fs::exists(dir_ / kOldName));
  u->Stop();  // ends the hour's wait at once
}

TEST_F(UpdaterTest, TaskLogsRefusalsAndWaitsWhileBusy) {
  // Declared before the updaters, so it is destroyed after them and still receives their last
  // lines.
  LogWatch log;
  {
    // The signed size of 1 is smaller than the payload, so the download is refused.
    publish("refused", "a newer program", [](Manifest& m) { m.Size = 1; });
    s_.FirstCheck = 0s;
    UpdaterOptions o{.settings = s_, .exePath = exe_.string(), .installDir = dir_.string()};
    o.exit = [] { ADD_FAILURE() << "a refused update ended the process"; };
    auto u = startUpdater(o);
    ASSERT_TRUE(log.WaitFor("vantrel: update check: downloaded update does not match its signed hash"))
        << log.Lines();
  }
  expectUntouched();

  // A verified update waits while somebody is connected.
  publish("busy", "the new program");
  // Guards the four variables below, which the callbacks change on the updater's thread while the
  // test waits. They are declared before the updater, so they outlive it.
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  bool busy = true, exited = false;
  std::vector<std::string> order;
  UpdaterOptions o{.settings = s_, .exePath = exe_.string(), .installDir = dir_.string()};
  o.settings.FirstCheck = 0s;
  o.settings.BusyStep = 10ms;
  o.busy = [&] {
    std::lock_guard lk(mu);
    ++asked;
    cv.notify_all();
    return busy;
  };
  // Only records the call; no program is started, and the exit callback below does not end this
  // process either.
  o.start = [&](const std::string&, const std::vector<std::string>&, const std::string&) -> base::Status {
    std::lock_guard lk(mu);
    order.push_back("start");
    return {};
  };
  o.closeEngine = [&] {
    std::lock_guard lk(mu);
    order.push_back("close");
  };
  o.exit = [&] {
    std::lock_guard lk(mu);
    order.push_back("exit");
    exited = true;
    cv.notify_all();
  };
  auto u = startUpdater(o);
  {
    std::unique_lock lk(mu);
    // Three questions prove that the updater keeps asking instead of giving up or going ahead
    // after the first. The lock is held again when the wait returns, so the callbacks stand still
    // during the checks that follow.
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return asked >= 3; }));
    // Asked again and again, and nothing swapped meanwhile.
    EXPECT_EQ(readAll(exe_), "the installed program");
    EXPECT_TRUE(order.empty());
    // Changed under the lock; the next wait releases it, and the updater's next question gets the
    // new answer.
    busy = false;
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return exited; }));
  }
  // The new copy is started first, so a failed start could still leave the running engine open.
  EXPECT_THAT(order, ::testing::ElementsAre("start", "close", "exit"));
  EXPECT_EQ(readAll(exe_), "the new program");
  EXPECT_THAT(log.Lines(), HasSubstr("vantrel: updated 1.1.2 -> 1.2.0"));
}

// The real thing: the older stand-in, installed as Vantrel.exe, finds the
// newer one, swaps it in, starts it and ends; the newer one waits for it,
// reports its version and removes the older executable.
TEST_F(UpdaterTest, RestartsAsTheNewVersion) {
  fs::path bin = env("VANTREL_BIN_DIR");
#ifdef _WIN32
  const std::string ext = ".exe";
#else
  const std::string ext = "";
#endif
  std::string older = readAll(bin / ("update-standin-old" + ext)),
              newer = readAll(bin / ("update-standin-new" + ext));
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(newer.empty());
  writeAll(exe_, older);
  // A file written through a stream is not executable on POSIX systems.
  fs::permissions(exe_, fs::perms::owner_all);
  publish("vantrel-latest", newer, [](Manifest& m) { m.Version = "9.9.9"; });
  // Set before the start, because the child takes its environment from this process and hands it
  // on to the copy it starts.
  testing::SetEnv("VANTREL_TEST_UPDATE_KEY", s_.PublicKey);
  testing::SetEnv("VANTREL_TEST_UPDATE_MANIFEST", s_.ManifestURL);
  testing::SetEnv("VANTREL_TEST_UPDATE_FIRST_MS", "0");

  auto child = platform::Child::Start(exe_.string(), {});
  ASSERT_TRUE(child) << child.error().Text();
  auto& c = **child;
  // Both copies write to the same pipes; they end when both have ended.
  base::Signal done;
  // Kills the first process after 60 s, so that a hung update does not block the reads below for
  // ever. Firing `done` ends the wait early.
  std::jthread watchdog([&] {
    if (!done.Wait(60s)) c.Kill();
  });
  std::string err;
  // Both pipes are read at the same time; otherwise a full error pipe could block the child while
  // this test waits on its output.
  std::jthread errReader([&] {
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
      auto n = c.Err()->Read(buf);
      if (!n || *n == 0) return;
      err.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  });
  std::string out;
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto n = c.Out()->Read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // Joined before `err` is used, since the reader thread appends to it.
  errReader.join();
  EXPECT_TRUE(c.Wait()) << err;
  done.Fire();

  std::istringstream lines(out);
  std::string first, second, third;
  // The order is fixed: the older copy flushes its line before its updater starts, and the newer
  // one waits for that process before printing.
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  long oldPid = 0;
  ASSERT_EQ(std::sscanf(first.c_str(), "standin 1.1.2 pid %ld args", &oldPid), 1) << out << err;
  long newPid = 0, waited = 0;
  // sscanf returns the number of values it converted, so 2 means that both ids were found and the
  // text before them matched.
  ASSERT_EQ(
      std::sscanf(second.c_str(), "standin 9.9.9 pid %ld args --installed --wait-pid=%ld", &newPid, &waited),
      2)
      << out;
  EXPECT_EQ(waited, oldPid);
  EXPECT_NE(newPid, oldPid);
  // Only the start is compared, as on Windows the line keeps a carriage return after getline.
  EXPECT_THAT(third, ::testing::StartsWith("old-left no")) << out;
  EXPECT_THAT(err, HasSubstr("vantrel: updated 1.1.2 -> 9.9.9"));
  EXPECT_THAT(err, HasSubstr("standin: engine closed"));
  EXPECT_EQ(readAll(exe_), newer);
  EXPECT_FALSE(fs::exists(dir_ / kNewName));
}

}  // namespace
}  // namespace vantrel::update
