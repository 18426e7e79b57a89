// Test helpers for the technician side: a portal in memory that also
// carries link requests between stations and technicians.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/testutil.h"
#include "server.h"

namespace vantrel::app::testing {

// A portal that also carries link requests: stations announce their
// devices, technicians ask for one, the station (or the test) answers.
class LinkPortal : public FakePortal {
 public:
  struct Request {
    std::string station, device, techPub, status = "waiting";
    portal::LinkConnectResult answer;
  };

  // A device a technician sees (as if a station had announced it).
  void Offer(portal::RemoteDevice d) {
    std::lock_guard lk(mu);
    offered.push_back(std::move(d));
  }

  base::Result<portal::LinkStationResult> LinkStation(
      const std::string& sid, const std::string& pubkey, const std::string& name,
      const std::vector<portal::LinkDevice>& devices) override {
    std::lock_guard lk(mu);
    bump("station");
    if (!sessions.contains(sid)) return base::Fail(portal::ErrSessionExpired);
    auto& list = stations[pubkey];
    list.clear();
    for (const auto& d : devices) list.push_back({pubkey, name, d.id, d.name, d.mode, d.busy});
    portal::LinkStationResult r;
    for (const auto& [id, q] : requests) {
      if (q.station != pubkey || q.status != "waiting") continue;
      r.requests.push_back({id, q.device, "", "", "Luis Técnico", q.techPub, q.answer.room});
      for (const auto& d : devices) {
        if (d.id == q.device) {
          r.requests.back().device_name = d.name;
          r.requests.back().mode = d.mode;
        }
      }
    }
    return r;
  }
  base::Status LinkAnswer(const std::string&, const std::string& id, const std::string&,
                          bool accept) override {
    std::lock_guard lk(mu);
    bump("answer");
    auto it = requests.find(id);
    if (it == requests.end()) return base::Failf("Esa solicitud ya no está.");
    it->second.status = accept ? "accepted" : "rejected";
    return {};
  }
  base::Status LinkEnd(const std::string&, const std::string& id, const std::string& vin) override {
    std::lock_guard lk(mu);
    ends.emplace_back(id, vin);
    if (auto it = requests.find(id); it != requests.end()) it->second.status = "ended";
    bump("end");
    return {};
  }
  base::Result<std::vector<portal::RemoteDevice>> LinkDevices(const std::string& sid) override {
    std::lock_guard lk(mu);
    bump("devices");
    if (down) return base::Failf("dial tcp 127.0.0.1:9: connection refused");
    if (!sessions.contains(sid)) return base::Fail(portal::ErrSessionExpired);
    auto out = offered;
    for (const auto& [_, list] : stations) out.insert(out.end(), list.begin(), list.end());
    return out;
  }
  base::Result<portal::LinkConnectResult> LinkConnect(const std::string& sid, const std::string& station,
                                                      const std::string& device,
                                                      const std::string& pubkey) override {
    std::unique_lock lk(mu);
    bump("connect");
    cv.wait(lk, [&] { return !holdConnect; });
    if (connectErr) return base::Fail(*connectErr);
    if (!sessions.contains(sid)) return base::Fail(portal::ErrSessionExpired);
    std::string id = fmt::format("req-{}", ++nextReq);
    Request q{station, device, pubkey};
    q.answer = {id, fmt::format("room-{}", nextReq), "", peer.empty() ? station : peer, "waiting"};
    requests[id] = q;
    return q.answer;
  }
  base::Result<std::string> LinkRequestStatus(const std::string&, const std::string& id) override {
    std::lock_guard lk(mu);
    bump("status");
    ++statusBy[id];
    if (failStatus) return base::Failf("dial tcp: connection refused");
    if (!answerWith.empty()) return answerWith;
    auto it = requests.find(id);
    if (it == requests.end()) return base::Failf("portal: HTTP 404");
    return it->second.status;
  }

  std::vector<std::pair<std::string, std::string>> Ends() {
    std::lock_guard lk(mu);
    return ends;
  }

  std::vector<portal::RemoteDevice> offered;
  std::map<std::string, std::vector<portal::RemoteDevice>> stations;
  std::map<std::string, Request> requests;
  std::vector<std::pair<std::string, std::string>> ends;
  std::optional<base::Error> connectErr;
  std::map<std::string, int> statusBy;
  std::string answerWith;  // every status answer, when set
  std::string peer;        // the peer key handed out, when set
  bool failStatus = false;
  bool holdConnect = false;  // LinkConnect waits while set
  int nextReq = 0;

 private:
  // Caller holds mu.
  void bump(const std::string& what) {
    ++counts[what];
    cv.notify_all();
  }
};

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

}  // namespace vantrel::app::testing
