// The engine's calls to the portal, behind one interface so that the engine
// can be pointed at any portal (the real one through the portal client, a
// local development portal, or a test's wrapper that counts or fails calls).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "portal/portal.h"

namespace vantrel::app {

class PortalAPI {
 public:
  virtual ~PortalAPI() = default;
  virtual base::Result<std::string> Login(const std::string& email, const std::string& password) = 0;
  virtual base::Result<portal::Me> WhoAmI(const std::string& sid) = 0;
  virtual base::Status Logout(const std::string& sid) = 0;
  virtual base::Result<portal::LinkStationResult> LinkStation(
      const std::string& sid, const std::string& pubkey, const std::string& name,
      const std::vector<portal::LinkDevice>& devices) = 0;
  virtual base::Status LinkStop(const std::string& sid, const std::string& pubkey) = 0;
  virtual base::Status LinkAnswer(const std::string& sid, const std::string& id, const std::string& pubkey,
                                  bool accept) = 0;
  virtual base::Status LinkEnd(const std::string& sid, const std::string& id, const std::string& vin) = 0;
  virtual base::Result<std::vector<portal::RemoteDevice>> LinkDevices(const std::string& sid) = 0;
  virtual base::Result<std::vector<portal::HistoryEntry>> LinkHistory(const std::string& sid) = 0;
  virtual base::Result<portal::LinkConnectResult> LinkConnect(const std::string& sid,
                                                              const std::string& station,
                                                              const std::string& device,
                                                              const std::string& pubkey) = 0;
  virtual base::Result<std::string> LinkRequestStatus(const std::string& sid, const std::string& id) = 0;
};

// The portal client on a base address.
std::shared_ptr<PortalAPI> NewPortalClient(std::string base);

}  // namespace vantrel::app
