// What the sides' parts of the page's state record share.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vantrel::host {

using Json = nlohmann::ordered_json;

// Milliseconds rounded up; 0 when not positive.
std::int64_t RoundUpMs(double ms);

// Sets j[key] to v unless v is empty (the state record omits empty texts).
void PutText(Json& j, const char* key, const std::string& v);

}  // namespace vantrel::host
