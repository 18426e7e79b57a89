// The state record that the page polls ("GET /api/state" and the answer of
// every successful action). Every key is always present except those the
// comments mark as omitted when empty; lists are [] when empty, never null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/devices.h"
#include "portal/portal.h"

namespace vantrel::app {

using Json = nlohmann::ordered_json;

// One local device and its sharing state.
struct localView {
  std::string id, name, mode, detail;
  bool shared = false;
  bool busy = false;       // a shop session runs on it
  std::string user;        // omitted when empty: the session's technician
  std::int64_t rttMs = 0;  // omitted when 0
  std::int64_t since = 0;  // omitted when 0; ms since 1970 UTC
  bool driver = false;     // omitted when false
  std::string notice;      // omitted when empty
};

struct requestView {
  std::string id, techName, deviceName, mode;
};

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

struct stateView {
  std::string version;
  bool loggedIn = false;
  // null when signed out; while the portal has not confirmed the user, only
  // the saved e-mail.
  std::optional<portal::Me> me;
  std::string email, pcRole, lastMode, station;
  std::string notice;  // omitted when empty
  bool autoAccept = false;
  USBStatus usb;
  bool usbHere = false;
  bool j2534Ready = false;
  std::vector<localView> local;
  std::string localErr;  // omitted when empty
  std::vector<requestView> requests;
  std::string stationErr;  // omitted when empty
  std::vector<remoteView> remote;
  std::string remoteErr;  // omitted when empty
  std::optional<connView> conn;
  std::optional<connView> screenConn;
};

Json ToJSON(const localView& v);
Json ToJSON(const requestView& v);
Json ToJSON(const remoteView& v);
Json ToJSON(const connView& v);
Json ToJSON(const stateView& v);

// Milliseconds rounded up; 0 when not positive.
std::int64_t RoundUpMs(double ms);

}  // namespace vantrel::app
