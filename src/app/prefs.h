// The preferences this computer keeps in "prefs.json": indented by two
// spaces, fields in the order below, "shared" keys sorted, no trailing line
// end.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vantrel::app {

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

std::string encodePrefs(const prefs& p);
// Never fails: what does not decode keeps its empty value (a file that is
// not JSON gives empty preferences).
prefs decodePrefs(std::string_view text);

}  // namespace vantrel::app
