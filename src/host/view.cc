/*
 * Rounds milliseconds up, sending NaN and negatives to 0, and skips empty JSON texts.
 */
#include "host/view.h"

#include <cmath>

namespace vantrel::host {

std::int64_t RoundUpMs(double ms) {
  if (!(ms > 0)) return 0;
  return static_cast<std::int64_t>(std::ceil(ms));
}

void PutText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace vantrel::host
