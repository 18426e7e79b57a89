/*
 * Runs the update cycle of the installed program. startUpdater decides whether this copy may
 * update and hands its options to a background thread, which checks at intervals. There
 * fetchUpdate returns a path only for a download that matched the signed size and digest, and
 * applyUpdate renames the files and starts the new copy. One cancellable context covers the
 * thread's waits and its requests. The callbacks in the options are called on that thread, so they
 * must be fit to run there.
 */
#include "update/updater.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/file.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "platform/process.h"
#include "update/manifest.h"

namespace vantrel::update {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A folder as compared against the install folder: normalised, without a
// trailing separator, in lower case (Windows' folders ignore letter case).
std::string folderKey(const fs::path& p) {
  // generic_string gives forward slashes on Windows as well, so the trimming below has one
  // separator to look for.
  std::string s = lower(p.lexically_normal().generic_string());
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string statusText(int status) { return fmt::format("{} {}", status, net::StatusText(status)); }

const char kMismatch[] = "downloaded update does not match its signed hash";

}  // namespace

// An empty Fetched is a success without an update: a 404, or a version that is not higher than the
// running one. Verify runs before the version, address or size is used, so an unsigned manifest
// cannot start a download.
base::Result<Fetched> fetchUpdate(const Settings& s, const fs::path& exePath, const base::ContextPtr& ctx) {
  net::HttpClient manifestClient(
      net::HttpClientOptions{.timeout = s.ManifestTimeout, .max_body = kMaxManifest});
  net::HttpClientRequest req;
  req.url = s.ManifestURL;
  req.ctx = ctx;
  auto resp = manifestClient.Do(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status == 404) return Fetched{};
  if (resp->status != 200) return base::Failf("manifest HTTP {}", statusText(resp->status));
  // A manifest is small; one that does not fit is not read in part.
  if (resp->truncated) return base::Failf("update: manifest larger than {} bytes", kMaxManifest);
  auto m = ParseManifest(resp->body);
  if (!m) return base::Fail(m.error());
  if (auto st = Verify(*m, s.PublicKey); !st) return base::Fail(st.error());
  if (!Newer(m->Version, s.Version)) return Fetched{};

  // In the executable's own folder, so the later swap is a rename and not a copy between drives.
  fs::path newPath = exePath.parent_path() / kNewName;
  std::error_code ec;
  fs::remove(newPath, ec);
  // Executable by its owner (the install folder is the user's own).
  auto file = base::CreateNewFile(newPath, 0755);
  if (!file) return base::Fail(file.error());
  crypto::Sha256Hasher hasher;
  std::int64_t got = 0;
  bool tooLong = false;
  // One byte more than the signed size is allowed, so that on_body sees an overlong body and can
  // refuse it. Verify keeps Size between 1 and kMaxSize, so the cast and the addition cannot wrap.
  net::HttpClient downloadClient(
      net::HttpClientOptions{.timeout = s.DownloadTimeout, .max_body = static_cast<size_t>(m->Size) + 1});
  net::HttpClientRequest get;
  get.url = m->URL;
  get.ctx = ctx;
  get.on_body = [&](std::string_view part) -> base::Status {
    got += static_cast<std::int64_t>(part.size());
    // Tested before the write, so the file never grows past the signed size: with Size 4, chunks
    // of 3 and 2 bytes make 5 and the second is not written.
    if (got > m->Size) {
      tooLong = true;
      return base::Failf("{}", kMismatch);
    }
    hasher.Update(base::AsBytes(part));
    return (*file)->Write(base::AsBytes(part));
  };
  auto dl = downloadClient.Do(get);
  // Closed before the removals below, which Windows can refuse while the file is open. The result
  // is kept because a write error may show only on closing.
  auto closed = (*file)->Close();
  file->reset();
  auto fail = [&](base::Error e) -> base::Result<Fetched> {
    std::error_code ignore;
    fs::remove(newPath, ignore);
    return base::Fail(std::move(e));
  };
  if (!dl) {
    // tooLong puts the mismatch text in place of whatever error the client gives for a body cut
    // off by on_body.
    if (tooLong) return fail(base::Error(kMismatch));
    return fail(dl.error());
  }
  if (dl->status != 200) return fail(base::Error(fmt::format("download HTTP {}", statusText(dl->status))));
  if (!closed) return fail(closed.error());
  // A body that is too short passes on_body and is caught here. The digest is lowered because the
  // manifest may carry it in either case.
  if (got != m->Size || base::HexEncode(hasher.Finish()) != lower(m->SHA256))
    return fail(base::Error(kMismatch));
  return Fetched{newPath.string(), m->Version};
}

base::Status applyUpdate(const fs::path& exePath, const fs::path& newPath, std::string_view oldVersion,
                         std::string_view newVersion, const std::function<void()>& releaseInstance,
                         const StartFn& start) {
  fs::path oldPath = exePath.parent_path() / kOldName;
  std::error_code ec;
  // An error is ignored here; if the old file still stands in the way, the rename that follows
  // reports it.
  fs::remove(oldPath, ec);
  // Windows lets a running executable be renamed, not replaced.
  fs::rename(exePath, oldPath, ec);
  if (ec) return base::Failf("rename {} to {}: {}", exePath.string(), oldPath.string(), ec.message());
  fs::rename(newPath, exePath, ec);
  if (ec) {
    std::error_code back;
    // Between the two renames nothing is at exePath, so the first is undone before the error is
    // returned.
    fs::rename(oldPath, exePath, back);
    return base::Failf("rename {} to {}: {}", newPath.string(), exePath.string(), ec.message());
  }
  base::Logf("vantrel: updated {} -> {}", oldVersion, newVersion);
  if (releaseInstance) releaseInstance();
  return start(exePath.string(), {"--installed", fmt::format("--wait-pid={}", CurrentPid())},
               exePath.parent_path().string());
}

void removeLeftover(const fs::path& exePath) {
  std::error_code ec;
  fs::remove(exePath.parent_path() / kOldName, ec);
}

Updater::~Updater() = default;

namespace {

// Gives callers an object to stop and destroy even when this copy does not update, so they need no
// null test.
class inactive final : public Updater {
 public:
  void Stop() override {}
  bool Active() const override { return false; }
};

class task final : public Updater {
 public:
  explicit task(UpdaterOptions o)
      : o_(std::move(o)), ctx_(base::Context::WithCancel(base::Context::Background())) {
    // Started in the body, when all members, ended_ among them, have been initialised.
    th_ = std::jthread([this] { run(); });
  }
  ~task() override {
    // Stop must come first: assigning an empty jthread joins the running one, which could
    // otherwise sleep for a whole Every.
    Stop();
    th_ = {};
  }
  void Stop() override { ctx_->Cancel(); }
  bool Active() const override { return true; }

 private:
  // False when stopped.
  bool wait(base::Duration d) { return base::Sleep(ctx_, d); }

  // By default the first check comes after 45 seconds and each further one 6 hours after the last
  // has finished. A failed check does not end the loop.
  void run() {
    if (!wait(o_.settings.FirstCheck)) return;
    for (;;) {
      if (!ctx_->IsDone()) check();
      if (ended_ || !wait(o_.settings.Every)) return;
    }
  }

  void check() {
    fs::path exe = o_.exePath;
    auto f = fetchUpdate(o_.settings, exe, ctx_);
    if (!f) {
      // Stopping makes a request in flight fail as well; that is not logged as an update error.
      if (!ctx_->IsDone()) base::Logf("vantrel: update check: {}", f.error());
      return;
    }
    if (f->Path.empty()) return;
    // Never in the middle of a session: the verified file waits beside us.
    while (o_.busy && o_.busy()) {
      // A stop here leaves the new file on disk; a later fetchUpdate removes it before downloading
      // again.
      if (!wait(o_.settings.BusyStep)) return;
    }
    auto st = applyUpdate(exe, f->Path, o_.settings.Version, f->Version, o_.releaseInstance,
                          o_.start ? o_.start : StartFn(StartProgram));
    if (!st) {
      base::Logf("vantrel: update: {}", st.error());
      return;
    }
    if (o_.closeEngine) o_.closeEngine();
    // Set before exit is called, because an exit supplied in the options may return and run must
    // then not check again. Only this thread uses the flag, so it needs no lock.
    ended_ = true;
    if (o_.exit) {
      o_.exit();
    } else {
      // Not fflush(nullptr): it would wait for a stream another thread
      // holds in a blocking read.
      std::fflush(stdout);
      std::fflush(stderr);
      // Skips static destructors and exit handlers, which would run on this thread while others
      // are still working.
      std::_Exit(0);
    }
  }

  UpdaterOptions o_;
  base::ContextPtr ctx_;
  bool ended_ = false;
  std::jthread th_;
};

}  // namespace

std::unique_ptr<Updater> startUpdater(UpdaterOptions o) {
  if (o.exePath.empty()) o.exePath = platform::ExecutablePath();
  if (o.exePath.empty() || o.installDir.empty() || o.settings.Version == "dev" ||
      folderKey(fs::path(o.exePath).parent_path()) != folderKey(o.installDir)) {
    return std::make_unique<inactive>();
  }
  removeLeftover(o.exePath);
  return std::make_unique<task>(std::move(o));
}

}  // namespace vantrel::update
