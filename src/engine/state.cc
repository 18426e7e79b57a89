#include "engine/state.h"

namespace vantrel::engine {

using host::PutText;
using shop::ToJSON;
using tech::ToJSON;

Json ToJSON(const stateView& v) {
  Json j;
  j["version"] = v.version;
  j["loggedIn"] = v.loggedIn;
  if (v.me) {
    j["me"] = {{"email", v.me->email}, {"name", v.me->name}, {"role", v.me->role}};
  } else {
    j["me"] = nullptr;
  }
  j["email"] = v.email;
  j["pcRole"] = v.pcRole;
  j["lastMode"] = v.lastMode;
  j["station"] = v.station;
  PutText(j, "notice", v.notice);
  j["autoAccept"] = v.autoAccept;
  Json usb = {{"shareReady", v.usb.ShareReady}, {"connectReady", v.usb.ConnectReady}};
  PutText(usb, "hint", v.usb.Hint);
  j["usb"] = usb;
  j["usbHere"] = v.usbHere;
  j["j2534Ready"] = v.j2534Ready;
  Json local = Json::array();
  for (const auto& d : v.local) local.push_back(ToJSON(d));
  j["local"] = local;
  PutText(j, "localErr", v.localErr);
  Json requests = Json::array();
  for (const auto& r : v.requests) requests.push_back(ToJSON(r));
  j["requests"] = requests;
  PutText(j, "stationErr", v.stationErr);
  Json remote = Json::array();
  for (const auto& r : v.remote) remote.push_back(ToJSON(r));
  j["remote"] = remote;
  PutText(j, "remoteErr", v.remoteErr);
  j["conn"] = v.conn ? ToJSON(*v.conn) : Json(nullptr);
  j["screenConn"] = v.screenConn ? ToJSON(*v.screenConn) : Json(nullptr);
  return j;
}

}  // namespace vantrel::engine
