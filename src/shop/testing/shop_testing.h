// Test helpers for the shop side: device sources whose answers a test
// sets, a switchboard that joins the shop's link and a test technician's
// link through in-memory pipes, and a shop side whose engine is signed in
// as a shop.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <optional>

#include "base/codec.h"
#include "base/pipe.h"
#include "host/testing/fake_engine.h"
#include "link/link.h"
#include "portal/testing/fake_portal.h"
#include "securechan/identity.h"
#include "shop/session.h"
#include "shop/side.h"

namespace vantrel::shop::testing {

using namespace std::chrono_literals;
using devices::LocalDevice;
using devices::obdID;
using devices::USBStatus;
using host::testing::FakeEngine;
using host::testing::TempDir;
using portal::testing::FakePortal;

// A scan tool source: lists `list`; each open gives the result `open`
// makes (by default a failure), and is counted.
class fakeProvider final : public devices::Provider {
 public:
  std::mutex mu;
  base::Result<std::vector<LocalDevice>> list = std::vector<LocalDevice>{};
  std::function<base::Result<base::StreamPtr>(const std::string& kind)> open;
  std::map<std::string, int> opens;
  int lists = 0;

  base::Result<std::vector<LocalDevice>> ListOBD() override {
    std::lock_guard lk(mu);
    ++lists;
    return list;
  }
  base::Result<base::StreamPtr> OpenJ2534(const std::string& local) override {
    return count("j2534:" + local);
  }
  base::Result<base::StreamPtr> OpenOBD(const std::string& local) override { return count("obd:" + local); }
  int Opens(const std::string& what) {
    std::lock_guard lk(mu);
    return opens[what];
  }

 private:
  base::Result<base::StreamPtr> count(const std::string& what) {
    std::function<base::Result<base::StreamPtr>(const std::string&)> fn;
    {
      std::lock_guard lk(mu);
      ++opens[what];
      fn = open;
    }
    if (!fn) return base::Failf("fake: cannot open");
    return fn(what);
  }
};

// A USB driver with one listing and a USB/IP server address a test sets.
class fakeUSB final : public devices::USBDriver {
 public:
  std::mutex mu;
  base::Result<std::vector<LocalDevice>> list = std::vector<LocalDevice>{};
  std::optional<base::Error> prepareFail;
  std::string serverAddr = "127.0.0.1:9";
  std::vector<std::string> prepared;

  base::Status Attach(int, const std::string&) override { return {}; }
  base::Status Detach(const std::string&) override { return {}; }
  base::Status Install(const std::string&) override { return {}; }
  base::Result<std::vector<LocalDevice>> ListUSB() override {
    std::lock_guard lk(mu);
    return list;
  }
  base::Status Prepare(const std::string& busid) override {
    std::lock_guard lk(mu);
    if (prepareFail) return base::Fail(*prepareFail);
    prepared.push_back(busid);
    return {};
  }
  std::string ServerAddr() override {
    std::lock_guard lk(mu);
    return serverAddr;
  }
  USBStatus Status() override { return {true, true, ""}; }
};

// Joins the redials of two sides by room: each redial of one side is paired
// with the other side's next redial in the same room through a new
// in-memory pipe.
class Switchboard {
 public:
  ~Switchboard() {
    std::lock_guard lk(mu_);
    for (auto& [key, ends] : waiting_) {
      for (auto& e : ends) (void)e->Close();
    }
  }
  resilient::Redialer Side(char role, const std::string& room) {
    return [this, role, room](const base::ContextPtr&) -> base::Result<base::StreamPtr> {
      const char other = role == 'I' ? 'R' : 'I';
      std::lock_guard lk(mu_);
      auto& theirs = waiting_[{room, other}];
      if (!theirs.empty()) {
        auto end = theirs.front();
        theirs.pop_front();
        return end;
      }
      auto [near, far] = base::Pipe(1 << 16);
      // An older end nobody took is of no use any more.
      auto& mine = waiting_[{room, role}];
      for (auto& e : mine) (void)e->Close();
      mine = {far};
      return near;
    };
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, char>, std::deque<base::StreamPtr>> waiting_;
};

inline std::string readAll(base::Stream& s) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// A shop side whose engine is signed in as a shop (the station loop is
// not started: the tests tick themselves), with a portal in memory and the
// sessions' links on a switchboard.
class ShopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    portal_ = std::make_shared<FakePortal>();
    portal_->AddUser("taller@demo.test", "clave", "Taller Norte");
    sid_ = portal_->AddSession("taller@demo.test");
    auto tech = securechan::GenerateIdentity();
    ASSERT_TRUE(tech);
    techPub_ = base::HexEncode(tech->public_key);
  }
  void TearDown() override { CloseSide(); }

  // Options a test may change before Start.
  Options& Opts() {
    if (!opt_) {
      opt_.emplace();
      opt_->StationName = "Taller Norte";
    }
    return *opt_;
  }
  void Start() {
    engine_ = std::make_unique<FakeEngine>(portal_, dir_.str("data"));
    engine_->SignIn(sid_, "taller");
    testing_.StationInterval = std::chrono::hours(1);
    testing_.LinkConfig = [this](link::Config& c) {
      c.Redial = board_.Side('R', c.Room);
      if (linkTune_) linkTune_(c);
    };
    side_ = std::make_unique<Side>(*engine_, Opts(), testing_);
  }
  // Closes the side as the engine does at its end, then waits for the
  // engine's tasks.
  void CloseSide() {
    if (side_) {
      side_->Closing();
      side_->Close();
    }
    if (engine_) EXPECT_TRUE(engine_->Stop(20s));
    side_.reset();
    engine_.reset();
  }
  // The shop's part of the state record.
  View State() { return side_->Views(engine_->Prefs()); }

  // A request for `device` as the portal lists it.
  portal::LinkRequest Request(const std::string& id, const LocalDevice& d) {
    return {id, d.ID, d.Name, d.Mode, "Ana", techPub_, "room-" + id};
  }
  void List(std::vector<portal::LinkRequest> reqs) {
    std::lock_guard lk(portal_->mu);
    portal_->requests = std::move(reqs);
  }
  // Shares `d`, lists a request for it and accepts it: the session runs.
  std::shared_ptr<shopSession> Accept(const LocalDevice& d, const std::string& reqID = "r1") {
    EXPECT_TRUE(side_->SetShared(d.ID, true));
    List({Request(reqID, d)});
    side_->Tick();
    auto st = side_->Answer(reqID, true);
    EXPECT_TRUE(st) << st.error().Text();
    auto s = side_->Session(d.ID);
    EXPECT_NE(s, nullptr);
    return s;
  }
  // The technician's end of the link of request `reqID`.
  std::unique_ptr<link::Link> Tech(const std::string& reqID = "r1",
                                   std::function<void(link::Config&)> tune = nullptr) {
    link::Config c{.Role = 'I', .Redial = board_.Side('I', "room-" + reqID)};
    if (tune) tune(c);
    auto l = link::Link::New(base::Context::Background(), std::move(c));
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) return nullptr;
    // Up: the shop's session has made its link and answers pings.
    EXPECT_TRUE((*l)->Linked().Wait(20s));
    return std::move(*l);
  }
  bool WaitLog(const std::string& line, std::chrono::milliseconds limit = 20s) {
    return engine_->WaitLog(line, limit);
  }
  bool WaitPortal(const std::function<bool()>& pred) { return portal_->WaitFor(pred, 20s); }

  TempDir dir_;
  std::shared_ptr<FakePortal> portal_;
  std::string sid_;
  std::string techPub_;
  std::optional<Options> opt_;
  TestOptions testing_;
  Switchboard board_;
  std::function<void(link::Config&)> linkTune_;
  std::unique_ptr<FakeEngine> engine_;
  std::unique_ptr<Side> side_;
};

}  // namespace vantrel::shop::testing
