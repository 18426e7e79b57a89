// The portal's calls behind one interface, so that the engine and its two
// sides can be pointed at any portal (the real one through the portal
// client, a local development portal, or a test's wrapper that counts or
// fails calls).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "portal/portal.h"

namespace vantrel::portal {

class API {
 public:
  virtual ~API() = default;
  virtual base::Result<std::string> Login(const std::string& email, const std::string& password) = 0;
  virtual base::Result<Me> WhoAmI(const std::string& sid) = 0;
  virtual base::Status Logout(const std::string& sid) = 0;
  virtual base::Result<LinkStationResult> LinkStation(const std::string& sid, const std::string& pubkey,
                                                      const std::string& name,
                                                      const std::vector<LinkDevice>& devices) = 0;
  virtual base::Status LinkStop(const std::string& sid, const std::string& pubkey) = 0;
  virtual base::Status LinkAnswer(const std::string& sid, const std::string& id, const std::string& pubkey,
                                  bool accept) = 0;
  virtual base::Status LinkEnd(const std::string& sid, const std::string& id, const std::string& vin) = 0;
  virtual base::Result<std::vector<RemoteDevice>> LinkDevices(const std::string& sid) = 0;
  virtual base::Result<std::vector<HistoryEntry>> LinkHistory(const std::string& sid) = 0;
  virtual base::Result<LinkConnectResult> LinkConnect(const std::string& sid, const std::string& station,
                                                      const std::string& device,
                                                      const std::string& pubkey) = 0;
  virtual base::Result<std::string> LinkRequestStatus(const std::string& sid, const std::string& id) = 0;
};

// The portal client on a base address.
std::shared_ptr<API> NewClient(std::string base);

}  // namespace vantrel::portal
