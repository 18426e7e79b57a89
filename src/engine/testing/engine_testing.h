// Test helpers for the engine: the engines a test starts, raw HTTP requests
// written the way a browser sends them (with any Host header), and the
// frame of the tests of linked engines (a shop and a technician through a
// relay of the test's own).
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

#include "engine/app.h"
#include "host/testing/fake_engine.h"
#include "net/http_client.h"
#include "net/tcp.h"
#include "portal/testing/fake_portal.h"
#include "server.h"

namespace vantrel::engine::testing {

namespace fs = std::filesystem;
using host::testing::TempDir;
using portal::testing::FakePortal;
using portal::testing::LinkPortal;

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

// The frame of the tests of linked engines: a portal in memory that knows
// the technician, a relay of the tests' own, and the engines started with
// start(), closed at the end (their tasks waited for) before the relay
// stops.
class LinkedEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    portal_ = std::make_shared<LinkPortal>();
    portal_->AddUser("luis@tecnicos.mx", "secreta", "Luis Técnico");
    relaysrv::Options ro;
    ro.tcp_addr = "127.0.0.1:0";
    auto r = relaysrv::Server::Start(ro);
    ASSERT_TRUE(r) << r.error().Text();
    relay_ = std::move(*r);
  }
  void TearDown() override {
    closeEngines();
    if (relay_) relay_->Stop();
  }
  void closeEngines() { engines_.CloseAll(std::chrono::seconds(20)); }
  std::shared_ptr<App> start(Options o) { return engines_.Start(std::move(o)); }

  // Waits until `pred` holds for the state of `a`, looking again at every
  // poke() (the engines' change callback: Options.TechChanged).
  bool waitState(App& a, const std::function<bool(Json)>& pred,
                 base::Duration limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      lk.unlock();
      bool ok = pred(ToJSON(a.state()));
      lk.lock();
      return ok;
    });
  }
  void poke() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

  TempDir dir_;
  std::shared_ptr<LinkPortal> portal_;
  std::unique_ptr<relaysrv::Server> relay_;
  Engines engines_;
  std::mutex mu_;  // also for the tests' own records
  std::condition_variable cv_;
};

}  // namespace vantrel::engine::testing
