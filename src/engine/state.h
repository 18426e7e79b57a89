// The state record that the page polls ("GET /api/state" and the answer of
// every successful action). Every key is always present except those the
// comments mark as omitted when empty; lists are [] when empty, never null.
// The shop side and the technician side fill their parts (shop/view.h,
// tech/view.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "host/view.h"
#include "portal/portal.h"
#include "shop/view.h"
#include "tech/view.h"

namespace vantrel::engine {

using host::Json;
using shop::localView;
using shop::requestView;
using tech::connView;
using tech::remoteView;

struct stateView {
  std::string version;
  bool loggedIn = false;
  // null when signed out; while the portal has not confirmed the user, only
  // the saved e-mail.
  std::optional<portal::Me> me;
  std::string email, pcRole, lastMode, station;
  std::string notice;  // omitted when empty
  bool autoAccept = false;
  devices::USBStatus usb;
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

Json ToJSON(const stateView& v);

}  // namespace vantrel::engine
