// Test helpers for the engine: a private data folder, a portal whose answers
// a test controls, and raw HTTP requests written the way a browser sends
// them (with any Host header).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/shop_session.h"
#include "net/http_client.h"
#include "net/tcp.h"

namespace vantrel::app::testing {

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

// The engines a test starts, each closed by CloseAll (its tasks waited for).
class Engines {
 public:
  std::shared_ptr<App> Start(Options o) {
    auto a = New(std::move(o));
    EXPECT_TRUE(a) << (a ? "" : a.error().Text());
    if (!a) return nullptr;
    apps_.push_back(*a);
    return *a;
  }
  void CloseAll(base::Duration limit) {
    for (auto& a : apps_) {
      a->Close();
      EXPECT_TRUE(a->WaitTasks(limit));
    }
    apps_.clear();
  }
  size_t Count() const { return apps_.size(); }

 private:
  std::vector<std::shared_ptr<App>> apps_;
};

// A portal in memory: users, sessions and history a test sets up, and a
// switch that makes every call fail the way an unreachable portal does.
class FakePortal : public PortalAPI {
 public:
  struct User {
    std::string password;
    portal::Me me;
  };

  void AddUser(const std::string& email, const std::string& password, const std::string& name) {
    std::lock_guard lk(mu);
    users[email] = {password, {email, name, "taller"}};
  }
  void SetDown(bool d) {
    std::lock_guard lk(mu);
    down = d;
  }
  // The session the next Login hands out.
  std::string AddSession(const std::string& email) {
    std::lock_guard lk(mu);
    std::string s = fmt::format("sid-{}", ++next);
    sessions[s] = users[email].me;
    return s;
  }
  int WhoAmICalls() {
    std::lock_guard lk(mu);
    return static_cast<int>(whoCalls.size());
  }
  int Calls(const std::string& what) {
    std::lock_guard lk(mu);
    return counts[what];
  }
  // Waits until `pred` holds (checked under the lock).
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }

  base::Result<std::string> Login(const std::string& email, const std::string& password) override {
    std::unique_lock lk(mu);
    note("login");
    if (down) return base::Fail(unreachable());
    auto it = users.find(email);
    if (it == users.end() || it->second.password != password) {
      return base::Failf("Correo o contraseña incorrectos.");
    }
    std::string s = fmt::format("sid-{}", ++next);
    sessions[s] = it->second.me;
    return s;
  }
  base::Result<portal::Me> WhoAmI(const std::string& sid) override {
    std::unique_lock lk(mu);
    whoCalls.push_back(base::Clock::now());
    note("whoami");
    // A test may hold the answer back until it releases it.
    cv.wait(lk, [&] { return !holdWhoAmI; });
    if (down) return base::Fail(unreachable());
    if (failWhoAmI) return base::Failf("portal: HTTP 500");
    auto it = sessions.find(sid);
    if (it == sessions.end()) return base::Fail(portal::ErrSessionExpired);
    return it->second;
  }
  base::Status Logout(const std::string& sid) override {
    std::lock_guard lk(mu);
    note("logout");
    if (down) return base::Fail(unreachable());
    sessions.erase(sid);
    return {};
  }
  // The station calls: each announcement's device list is kept, the
  // answer is `requests` and `relayHost`; `stationFail`, `stopFail` and
  // `answerFail` make those calls fail with that error.
  base::Result<portal::LinkStationResult> LinkStation(
      const std::string& sid, const std::string&, const std::string&,
      const std::vector<portal::LinkDevice>& devices) override {
    std::lock_guard lk(mu);
    note("station");
    if (down) return base::Fail(unreachable());
    if (!sessions.contains(sid)) return base::Fail(portal::ErrSessionExpired);
    if (stationFail) return base::Fail(*stationFail);
    stations.push_back(devices);
    return portal::LinkStationResult{relayHost, requests};
  }
  base::Status LinkStop(const std::string&, const std::string&) override {
    std::lock_guard lk(mu);
    note("stop");
    if (stopFail) return base::Fail(*stopFail);
    return {};
  }
  base::Status LinkAnswer(const std::string& sid, const std::string& id, const std::string&,
                          bool accept) override {
    std::lock_guard lk(mu);
    note("answer");
    if (!sessions.contains(sid)) return base::Fail(portal::ErrSessionExpired);
    if (answerFail) return base::Fail(*answerFail);
    answers.emplace_back(id, accept);
    return {};
  }
  base::Status LinkEnd(const std::string&, const std::string& id, const std::string& vin) override {
    std::lock_guard lk(mu);
    note("end");
    ends.emplace_back(id, vin);
    return {};
  }
  base::Result<std::vector<portal::RemoteDevice>> LinkDevices(const std::string&) override {
    return std::vector<portal::RemoteDevice>{};
  }
  base::Result<std::vector<portal::HistoryEntry>> LinkHistory(const std::string& sid) override {
    std::lock_guard lk(mu);
    note("history");
    if (down) return base::Fail(unreachable());
    if (!sessions.contains(sid)) return base::Fail(portal::ErrSessionExpired);
    return history;
  }
  base::Result<portal::LinkConnectResult> LinkConnect(const std::string&, const std::string&,
                                                      const std::string&, const std::string&) override {
    return base::Failf("portal: HTTP 404");
  }
  base::Result<std::string> LinkRequestStatus(const std::string&, const std::string&) override {
    return base::Failf("portal: HTTP 404");
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, User> users;
  std::map<std::string, portal::Me> sessions;
  std::vector<portal::HistoryEntry> history;
  std::vector<portal::LinkRequest> requests;
  std::string relayHost;
  std::vector<std::vector<portal::LinkDevice>> stations;
  std::vector<std::pair<std::string, bool>> answers;
  std::vector<std::pair<std::string, std::string>> ends;  // request id, VIN
  std::optional<base::Error> stationFail, stopFail, answerFail;
  std::vector<base::TimePoint> whoCalls;
  std::map<std::string, int> counts;
  bool down = false;
  bool holdWhoAmI = false;
  bool failWhoAmI = false;
  int next = 0;

 private:
  void note(const std::string& what) {
    ++counts[what];
    cv.notify_all();
  }
  static base::Error unreachable() {
    return base::Error("dial tcp 127.0.0.1:9: connection refused").As(net::ErrTransport);
  }
};

// The engine's private parts that tests drive directly.
class Peer {
 public:
  // Signed in with `sid` in `role`, without starting the station loop.
  static void signIn(App& a, const std::string& sid, const std::string& role) {
    std::lock_guard lk(a.mu);
    a.sid = sid;
    a.prefs_.Role = role;
  }
  static void tick(App& a) { a.stationTick(); }
  static void refreshLocal(App& a, bool force) { a.refreshLocal(force); }
  static bool announced(App& a) {
    std::lock_guard lk(a.mu);
    return a.announced;
  }
  static std::string relayHost(App& a) {
    std::lock_guard lk(a.mu);
    return a.relayHost;
  }
  static std::shared_ptr<shopSession> session(App& a, const std::string& id) {
    std::lock_guard lk(a.mu);
    auto it = a.sessions.find(id);
    return it == a.sessions.end() ? nullptr : it->second;
  }
  static void putSession(App& a, const std::string& id, std::shared_ptr<shopSession> s) {
    std::lock_guard lk(a.mu);
    a.sessions[id] = std::move(s);
  }
  static std::shared_ptr<deviceLock> devLock(App& a, const std::string& id) { return a.devLock(id); }
  static bool shared(App& a, const std::string& id) { return a.isShared(id); }
  static base::Result<std::string> j2534Key(App& a) { return a.j2534Key(); }
};

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (net::EqualFold(k, name)) return v;
    }
    return "";
  }
};

// Sends one request over a new connection and reads the whole answer (the
// request asks the server to close afterwards). `head` holds extra header
// lines, each ending in "\r\n".
inline RawResponse RawHTTP(const std::string& addr, const std::string& method, const std::string& target,
                           const std::string& host, const std::string& head = "",
                           const std::string& body = "") {
  RawResponse out;
  auto conn = net::DialTimeout(addr, std::chrono::seconds(5));
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().Text());
  if (!conn) return out;
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (!host.empty()) req += "Host: " + host + "\r\n";
  req += head;
  if (method == "POST" || !body.empty()) req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "Connection: close\r\n\r\n" + body;
  EXPECT_TRUE(base::WriteAll(**conn, req));
  std::string raw;
  std::uint8_t buf[16384];
  (*conn)->SetReadDeadline(base::Clock::now() + std::chrono::seconds(10));
  for (;;) {
    auto n = (*conn)->Read(buf);
    if (!n) break;
    raw.append(reinterpret_cast<char*>(buf), *n);
  }
  (void)(*conn)->Close();
  auto end = raw.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << raw;
  if (end == std::string::npos) return out;
  std::string headText = raw.substr(0, end);
  std::string rest = raw.substr(end + 4);
  size_t pos = headText.find("\r\n");
  std::string statusLine = headText.substr(0, pos);
  out.status = std::atoi(statusLine.substr(9, 3).c_str());
  while (pos != std::string::npos) {
    size_t next = headText.find("\r\n", pos + 2);
    std::string line =
        headText.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      out.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = next;
  }
  if (net::EqualFold(out.Header("Transfer-Encoding"), "chunked")) {
    std::string body;
    size_t p = 0;
    for (;;) {
      size_t eol = rest.find("\r\n", p);
      if (eol == std::string::npos) break;
      size_t n = std::strtoul(rest.substr(p, eol - p).c_str(), nullptr, 16);
      if (n == 0) break;
      body += rest.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
    out.body = body;
  } else {
    out.body = rest;
  }
  return out;
}

}  // namespace vantrel::app::testing
