#include "tech/view.h"

namespace vantrel::tech {

using host::PutText;

Json ToJSON(const remoteView& v) {
  return {{"station", v.station}, {"stationName", v.stationName},
          {"id", v.id},           {"name", v.name},
          {"mode", v.mode},       {"busy", v.busy},
          {"mine", v.mine}};
}

Json ToJSON(const connView& v) {
  Json j = {{"status", v.status}};
  PutText(j, "error", v.error);
  j["station"] = v.station;
  j["stationName"] = v.stationName;
  j["device"] = v.device;
  j["deviceName"] = v.deviceName;
  j["mode"] = v.mode;
  if (v.since != 0) j["since"] = v.since;
  j["rttMs"] = v.rttMs;
  if (v.pingAgeMs >= 0) j["pingAgeMs"] = v.pingAgeMs;
  if (v.scan) j["scan"] = *v.scan;
  j["scanning"] = v.scanning;
  PutText(j, "j2534", v.j2534);
  PutText(j, "j2534Err", v.j2534Err);
  j["usbOn"] = v.usbOn;
  PutText(j, "usbErr", v.usbErr);
  j["drivers"] = v.drivers;
  if (v.volts != 0) j["volts"] = v.volts;
  if (v.gate) j["gate"] = *v.gate;
  PutText(j, "alert", v.alert);
  j["facts"] = v.facts.is_null() ? Json::object() : v.facts;
  PutText(j, "recording", v.recording);
  if (v.screenOn) j["screenOn"] = true;
  PutText(j, "screenErr", v.screenErr);
  return j;
}

}  // namespace vantrel::tech
