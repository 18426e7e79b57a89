// The shop side's part of the page's state record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/view.h"

namespace vantrel::shop {

using host::Json;

// One local device and its sharing state.
struct localView {
  std::string id, name, mode, detail;
  bool shared = false;
  bool busy = false;       // a shop session runs on it
  std::string user;        // omitted when empty: the session's technician
  std::int64_t rttMs = 0;  // omitted when 0
  // Since the technician's last answered ping; omitted before the first
  // one. From 5 s on the page says the technician does not answer.
  std::int64_t pingAgeMs = -1;
  std::int64_t since = 0;  // omitted when 0; ms since 1970 UTC
  bool driver = false;     // omitted when false
  std::string notice;      // omitted when empty
};

struct requestView {
  std::string id, techName, deviceName, mode;
};

struct View {
  std::vector<localView> local;
  std::string localErr;  // omitted when empty
  std::vector<requestView> requests;
  std::string stationErr;  // omitted when empty
  // Not on the page: whether the portal lists the station now, and the
  // relay host it named last.
  bool announced = false;
  std::string relayHost;
};

Json ToJSON(const localView& v);
Json ToJSON(const requestView& v);

}  // namespace vantrel::shop
