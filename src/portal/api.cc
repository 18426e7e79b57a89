#include "portal/api.h"

namespace vantrel::portal {

namespace {

class portalClient final : public API {
 public:
  explicit portalClient(std::string base) : base_(std::move(base)) {}

  base::Result<std::string> Login(const std::string& email, const std::string& password) override {
    return portal::Login(base_, email, password);
  }
  base::Result<Me> WhoAmI(const std::string& sid) override { return portal::WhoAmI(base_, sid); }
  base::Status Logout(const std::string& sid) override { return portal::Logout(base_, sid); }
  base::Result<LinkStationResult> LinkStation(const std::string& sid, const std::string& pubkey,
                                              const std::string& name,
                                              const std::vector<LinkDevice>& devices) override {
    return portal::LinkStation(base_, sid, pubkey, name, devices);
  }
  base::Status LinkStop(const std::string& sid, const std::string& pubkey) override {
    return portal::LinkStop(base_, sid, pubkey);
  }
  base::Status LinkAnswer(const std::string& sid, const std::string& id, const std::string& pubkey,
                          bool accept) override {
    return portal::LinkAnswer(base_, sid, id, pubkey, accept);
  }
  base::Status LinkEnd(const std::string& sid, const std::string& id, const std::string& vin) override {
    return portal::LinkEnd(base_, sid, id, vin);
  }
  base::Result<std::vector<RemoteDevice>> LinkDevices(const std::string& sid) override {
    return portal::LinkDevices(base_, sid);
  }
  base::Result<std::vector<HistoryEntry>> LinkHistory(const std::string& sid) override {
    return portal::LinkHistory(base_, sid);
  }
  base::Result<LinkConnectResult> LinkConnect(const std::string& sid, const std::string& station,
                                              const std::string& device, const std::string& pubkey) override {
    return portal::LinkConnect(base_, sid, station, device, pubkey);
  }
  base::Result<std::string> LinkRequestStatus(const std::string& sid, const std::string& id) override {
    return portal::LinkRequestStatus(base_, sid, id);
  }

 private:
  std::string base_;
};

}  // namespace

std::shared_ptr<API> NewClient(std::string base) { return std::make_shared<portalClient>(std::move(base)); }

}  // namespace vantrel::portal
