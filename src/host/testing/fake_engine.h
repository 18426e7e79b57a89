// Test support for the engine's sides: a private data folder, and an engine
// as a side sees it (host::Engine) whose session, preferences and log a
// test sets and reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/context.h"
#include "host/engine.h"
#include "securechan/identity.h"

namespace vantrel::host::testing {

namespace fs = std::filesystem;

// A fresh folder for one test; on Linux also the home of the per-user
// protection secret, so tests never touch the real one.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            fmt::format("vantrel-app-{:x}{:x}", std::random_device{}(), std::random_device{}());
    fs::create_directories(path_);
#ifndef _WIN32
    ::setenv("XDG_CONFIG_HOME", (path_ / "config").c_str(), 1);
#endif
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str(const char* sub = nullptr) const { return (sub ? path_ / sub : path_).string(); }

 private:
  fs::path path_;
};

// The engine as its sides see it, for tests of one side: a portal the test
// gives, a session and preferences it sets, a key of its own, every log
// line kept, and background tasks that Stop cancels and joins.
class FakeEngine final : public Engine {
 public:
  FakeEngine(std::shared_ptr<portal::API> portal, std::string dataDir)
      : portal_(std::move(portal)), dataDir_(std::move(dataDir)) {
    auto id = securechan::GenerateIdentity();
    EXPECT_TRUE(id);
    if (id) {
      priv_ = id->private_key;
      pub_ = base::HexEncode(id->public_key);
    }
  }
  ~FakeEngine() override { EXPECT_TRUE(Stop(std::chrono::seconds(20))); }

  // Signed in with `sid` in `role`.
  void SignIn(const std::string& sid, const std::string& role) {
    std::lock_guard lk(mu_);
    sid_ = sid;
    prefs_.Role = role;
  }
  int Expired() {
    std::lock_guard lk(mu_);
    return expired_;
  }
  // Waits until the log holds `line`.
  bool WaitLog(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); });
  }
  // Waits until no task runs; false when one still runs after `limit`.
  bool WaitTasks(base::Duration limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return running_ == 0; });
  }
  // Cancels the context and waits for every task; false when one was still
  // running after `limit` (it is then waited for all the same).
  bool Stop(base::Duration limit) {
    ctx_->Cancel();
    std::unique_lock lk(mu_);
    bool idle = cv_.wait_for(lk, limit, [&] { return running_ == 0; });
    std::vector<std::jthread> all;
    all.swap(threads_);
    lk.unlock();
    // Joined outside the lock that an ending task still takes.
    all.clear();
    return idle;
  }

  portal::API& Portal() override { return *portal_; }
  std::string Session() override {
    std::lock_guard lk(mu_);
    return sid_;
  }
  void SessionExpired() override {
    std::lock_guard lk(mu_);
    sid_.clear();
    ++expired_;
  }
  prefs Prefs() override {
    std::lock_guard lk(mu_);
    return prefs_;
  }
  void UpdatePrefs(const std::function<void(prefs&)>& change) override {
    std::lock_guard lk(mu_);
    change(prefs_);
  }
  const securechan::PrivateKey& PrivateKey() const override { return priv_; }
  const std::string& PublicKey() const override { return pub_; }
  std::string RelayAddr(const std::string& host) const override { return host; }
  const std::string& DataDir() const override { return dataDir_; }
  void Log(std::string_view line) const override {
    std::lock_guard lk(mu_);
    log_.emplace_back(line);
    cv_.notify_all();
  }
  base::Status Spawn(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    ++running_;
    threads_.emplace_back([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(mu_);
      --running_;
      cv_.notify_all();
    });
    return {};
  }
  const base::ContextPtr& Context() const override { return ctx_; }

 private:
  const std::shared_ptr<portal::API> portal_;
  const std::string dataDir_;
  securechan::PrivateKey priv_{};
  std::string pub_;
  const base::ContextPtr ctx_ = base::Context::WithCancel(base::Context::Background());

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string sid_;
  prefs prefs_;
  int expired_ = 0;
  mutable std::vector<std::string> log_;
  int running_ = 0;
  std::vector<std::jthread> threads_;
};

}  // namespace vantrel::host::testing
