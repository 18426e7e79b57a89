// The preferences this computer keeps (the engine writes them as
// "prefs.json").
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vantrel::host {

struct prefs {
  // "taller" (shop computer), "tecnico" (technician computer) or empty.
  std::string Role;
  // E-mail of the last successful sign-in.
  std::string Email;
  // Local devices this shop computer offers; only true entries are kept.
  std::map<std::string, bool> Shared;
  // Accept the shop's own technicians without asking.
  bool AutoAccept = false;
  // "obd", "usb" or "screen".
  std::string LastMode;
};

// The device id is shared in `p`.
inline bool isShared(const prefs& p, const std::string& id) {
  auto it = p.Shared.find(id);
  return it != p.Shared.end() && it->second;
}

}  // namespace vantrel::host
