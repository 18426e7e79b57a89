// "prefs.json", the file of the preferences (host/prefs.h): indented by two
// spaces, fields in the order of the struct, "shared" keys sorted, no
// trailing line end.
#pragma once

#include <string>
#include <string_view>

#include "host/prefs.h"

namespace vantrel::engine {

using host::prefs;

std::string encodePrefs(const prefs& p);
// Never fails: what does not decode keeps its empty value (a file that is
// not JSON gives empty preferences).
prefs decodePrefs(std::string_view text);

}  // namespace vantrel::engine
