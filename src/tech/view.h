// The technician side's part of the page's state record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "host/view.h"

namespace vantrel::tech {

using host::Json;

struct remoteView {
  std::string station, stationName, id, name, mode;
  bool busy = false;
  bool mine = false;  // our own device or screen connection goes to it
};

// A technician connection as the page sees it.
struct connView {
  std::string status;  // "waiting", "connecting", "connected", "error", "ended"
  std::string error;   // omitted when empty
  std::string station, stationName, device, deviceName, mode;
  std::int64_t since = 0;  // omitted when 0
  std::int64_t rttMs = 0;
  // Since the last answered ping, while connected; omitted before the first
  // one. From 5 s on the page says the shop does not answer.
  std::int64_t pingAgeMs = -1;
  std::optional<Json> scan;  // omitted when absent
  bool scanning = false;
  std::string j2534;     // omitted when empty
  std::string j2534Err;  // omitted when empty
  bool usbOn = false;
  std::string usbErr;  // omitted when empty
  int drivers = 0;
  double volts = 0;          // omitted when 0
  std::optional<Json> gate;  // omitted when absent
  std::string alert;         // omitted when empty
  Json facts = Json::object();
  std::string recording;  // omitted when empty
  bool screenOn = false;  // omitted when false
  std::string screenErr;  // omitted when empty
};

struct View {
  std::vector<remoteView> remote;
  std::string remoteErr;  // omitted when empty
  std::optional<connView> conn;
  std::optional<connView> screenConn;
};

// The statistics the programming gate judges a link by.
struct linkStatsView {
  base::Duration rtt{};      // average of the last answered pings; 0 without any
  base::TimePoint lastOK{};  // last answered ping
  base::TimePoint lastDrop{};
};

Json ToJSON(const remoteView& v);
Json ToJSON(const connView& v);

}  // namespace vantrel::tech
