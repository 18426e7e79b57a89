// Portals in memory for tests: one whose answers a test controls, and one
// that also carries link requests between stations and technicians.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/http_client.h"
#include "portal/api.h"

namespace vantrel::portal::testing {

// A portal in memory: users, sessions and history a test sets up, and a
// switch that makes every call fail the way an unreachable portal does.
class FakePortal : public API {
 public:
  struct User {
    std::string password;
    Me me;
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
  base::Result<Me> WhoAmI(const std::string& sid) override {
    std::unique_lock lk(mu);
    whoCalls.push_back(base::Clock::now());
    note("whoami");
    // A test may hold the answer back until it releases it.
    cv.wait(lk, [&] { return !holdWhoAmI; });
    if (down) return base::Fail(unreachable());
    if (failWhoAmI) return base::Failf("portal: HTTP 500");
    auto it = sessions.find(sid);
    if (it == sessions.end()) return base::Fail(ErrSessionExpired);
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
  base::Result<LinkStationResult> LinkStation(const std::string& sid, const std::string&, const std::string&,
                                              const std::vector<LinkDevice>& devices) override {
    std::lock_guard lk(mu);
    note("station");
    if (down) return base::Fail(unreachable());
    if (!sessions.contains(sid)) return base::Fail(ErrSessionExpired);
    if (stationFail) return base::Fail(*stationFail);
    stations.push_back(devices);
    return LinkStationResult{relayHost, requests};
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
    if (!sessions.contains(sid)) return base::Fail(ErrSessionExpired);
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
  base::Result<std::vector<RemoteDevice>> LinkDevices(const std::string&) override {
    return std::vector<RemoteDevice>{};
  }
  base::Result<std::vector<HistoryEntry>> LinkHistory(const std::string& sid) override {
    std::lock_guard lk(mu);
    note("history");
    if (down) return base::Fail(unreachable());
    if (!sessions.contains(sid)) return base::Fail(ErrSessionExpired);
    return history;
  }
  base::Result<LinkConnectResult> LinkConnect(const std::string&, const std::string&, const std::string&,
                                              const std::string&) override {
    return base::Failf("portal: HTTP 404");
  }
  base::Result<std::string> LinkRequestStatus(const std::string&, const std::string&) override {
    return base::Failf("portal: HTTP 404");
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, User> users;
  std::map<std::string, Me> sessions;
  std::vector<HistoryEntry> history;
  std::vector<LinkRequest> requests;
  std::string relayHost;
  std::vector<std::vector<LinkDevice>> stations;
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

// A portal that also carries link requests: stations announce their
// devices, technicians ask for one, the station (or the test) answers.
class LinkPortal : public FakePortal {
 public:
  struct Request {
    std::string station, device, techPub, status = "waiting";
    LinkConnectResult answer;
  };

  // A device a technician sees (as if a station had announced it).
  void Offer(RemoteDevice d) {
    std::lock_guard lk(mu);
    offered.push_back(std::move(d));
  }

  base::Result<LinkStationResult> LinkStation(const std::string& sid, const std::string& pubkey,
                                              const std::string& name,
                                              const std::vector<LinkDevice>& devices) override {
    std::lock_guard lk(mu);
    bump("station");
    if (!sessions.contains(sid)) return base::Fail(ErrSessionExpired);
    auto& list = stations[pubkey];
    list.clear();
    for (const auto& d : devices) list.push_back({pubkey, name, d.id, d.name, d.mode, d.busy});
    LinkStationResult r;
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
  base::Result<std::vector<RemoteDevice>> LinkDevices(const std::string& sid) override {
    std::lock_guard lk(mu);
    bump("devices");
    if (down) return base::Failf("dial tcp 127.0.0.1:9: connection refused");
    if (!sessions.contains(sid)) return base::Fail(ErrSessionExpired);
    auto out = offered;
    for (const auto& [_, list] : stations) out.insert(out.end(), list.begin(), list.end());
    return out;
  }
  base::Result<LinkConnectResult> LinkConnect(const std::string& sid, const std::string& station,
                                              const std::string& device, const std::string& pubkey) override {
    std::unique_lock lk(mu);
    bump("connect");
    cv.wait(lk, [&] { return !holdConnect; });
    if (connectErr) return base::Fail(*connectErr);
    if (!sessions.contains(sid)) return base::Fail(ErrSessionExpired);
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

  std::vector<RemoteDevice> offered;
  std::map<std::string, std::vector<RemoteDevice>> stations;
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

}  // namespace vantrel::portal::testing
