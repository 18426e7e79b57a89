/*
 * Turns the state record into the JSON that the page reads. The work runs from the whole to its
 * parts: the conversion of the full state calls those for devices, requests and connections and
 * nests their results. Fields that may be left out pass through a test for empty, zero, false or
 * absent, while the rest are written even when they hold nothing. The functions only read their
 * argument and keep no state, and the ordered JSON type keeps keys in the order they are set.
 */
#include "app/state.h"

#include <cmath>

namespace vantrel::app {

namespace {
void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
}  // namespace

// Rounding up keeps a short but real time from showing as 0: 0.2 gives 1 and 12.0 stays 12. The
// negated test also sends NaN to 0, which a plain `ms <= 0` would let through.
std::int64_t RoundUpMs(double ms) {
  if (!(ms > 0)) return 0;
  return static_cast<std::int64_t>(std::ceil(ms));
}

Json ToJSON(const localView& v) {
  Json j = {{"id", v.id},         {"name", v.name},     {"mode", v.mode},
            {"detail", v.detail}, {"shared", v.shared}, {"busy", v.busy}};
  putText(j, "user", v.user);
  if (v.rttMs != 0) j["rttMs"] = v.rttMs;
  if (v.since != 0) j["since"] = v.since;
  if (v.driver) j["driver"] = true;
  putText(j, "notice", v.notice);
  return j;
}

Json ToJSON(const requestView& v) {
  return {{"id", v.id}, {"techName", v.techName}, {"deviceName", v.deviceName}, {"mode", v.mode}};
}

Json ToJSON(const remoteView& v) {
  return {{"station", v.station}, {"stationName", v.stationName},
          {"id", v.id},           {"name", v.name},
          {"mode", v.mode},       {"busy", v.busy},
          {"mine", v.mine}};
}

Json ToJSON(const connView& v) {
  Json j = {{"status", v.status}};
  putText(j, "error", v.error);
  j["station"] = v.station;
  j["stationName"] = v.stationName;
  j["device"] = v.device;
  j["deviceName"] = v.deviceName;
  j["mode"] = v.mode;
  if (v.since != 0) j["since"] = v.since;
  // Written even when 0, unlike the same key of a local device.
  j["rttMs"] = v.rttMs;
  if (v.scan) j["scan"] = *v.scan;
  j["scanning"] = v.scanning;
  putText(j, "j2534", v.j2534);
  putText(j, "j2534Err", v.j2534Err);
  j["usbOn"] = v.usbOn;
  putText(j, "usbErr", v.usbErr);
  j["drivers"] = v.drivers;
  if (v.volts != 0) j["volts"] = v.volts;
  if (v.gate) j["gate"] = *v.gate;
  putText(j, "alert", v.alert);
  // A null value becomes {}, so the page can look up keys without a check.
  j["facts"] = v.facts.is_null() ? Json::object() : v.facts;
  putText(j, "recording", v.recording);
  if (v.screenOn) j["screenOn"] = true;
  putText(j, "screenErr", v.screenErr);
  return j;
}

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
  putText(j, "notice", v.notice);
  j["autoAccept"] = v.autoAccept;
  Json usb = {{"shareReady", v.usb.ShareReady}, {"connectReady", v.usb.ConnectReady}};
  putText(usb, "hint", v.usb.Hint);
  j["usb"] = usb;
  j["usbHere"] = v.usbHere;
  j["j2534Ready"] = v.j2534Ready;
  // Starts as an array, because a default Json with nothing added would come out as null instead
  // of [].
  Json local = Json::array();
  for (const auto& d : v.local) local.push_back(ToJSON(d));
  j["local"] = local;
  putText(j, "localErr", v.localErr);
  Json requests = Json::array();
  for (const auto& r : v.requests) requests.push_back(ToJSON(r));
  j["requests"] = requests;
  putText(j, "stationErr", v.stationErr);
  Json remote = Json::array();
  for (const auto& r : v.remote) remote.push_back(ToJSON(r));
  j["remote"] = remote;
  putText(j, "remoteErr", v.remoteErr);
  // Both branches must have the same type, hence the explicit Json around nullptr.
  j["conn"] = v.conn ? ToJSON(*v.conn) : Json(nullptr);
  j["screenConn"] = v.screenConn ? ToJSON(*v.screenConn) : Json(nullptr);
  return j;
}

}  // namespace vantrel::app
