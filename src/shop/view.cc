/*
 * Builds the page's JSON objects from the shop's view records, leaving out optional fields that
 * are unset.
 */
#include "shop/view.h"

namespace vantrel::shop {

Json ToJSON(const localView& v) {
  Json j = {{"id", v.id},         {"name", v.name},     {"mode", v.mode},
            {"detail", v.detail}, {"shared", v.shared}, {"busy", v.busy}};
  host::PutText(j, "user", v.user);
  if (v.rttMs != 0) j["rttMs"] = v.rttMs;
  // Zero is a real age, so 0 is written while the default -1 is dropped.
  if (v.pingAgeMs >= 0) j["pingAgeMs"] = v.pingAgeMs;
  if (v.since != 0) j["since"] = v.since;
  if (v.driver) j["driver"] = true;
  host::PutText(j, "notice", v.notice);
  return j;
}

// All four fields are written, even when empty.
Json ToJSON(const requestView& v) {
  return {{"id", v.id}, {"techName", v.techName}, {"deviceName", v.deviceName}, {"mode", v.mode}};
}

}  // namespace vantrel::shop
