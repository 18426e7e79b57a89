#include "engine/prefs.h"

#include <nlohmann/json.hpp>

namespace vantrel::engine {

std::string encodePrefs(const prefs& p) {
  nlohmann::ordered_json shared = nlohmann::ordered_json::object();
  for (const auto& [id, on] : p.Shared) {  // std::map: sorted keys
    if (on) shared[id] = true;
  }
  nlohmann::ordered_json j = {
      {"role", p.Role},         {"email", p.Email}, {"shared", shared}, {"autoAccept", p.AutoAccept},
      {"lastMode", p.LastMode},
  };
  // Text that is not UTF-8 (an e-mail typed that way) is written with
  // replacement characters rather than failing the whole file.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

prefs decodePrefs(std::string_view text) {
  prefs p;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return p;
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  str("role", p.Role);
  str("email", p.Email);
  str("lastMode", p.LastMode);
  if (auto it = j.find("autoAccept"); it != j.end() && it->is_boolean()) p.AutoAccept = it->get<bool>();
  if (auto it = j.find("shared"); it != j.end() && it->is_object()) {
    for (const auto& [id, on] : it->items()) {
      if (on.is_boolean() && on.get<bool>()) p.Shared[id] = true;
    }
  }
  return p;
}

}  // namespace vantrel::engine
