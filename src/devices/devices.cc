#include "devices/devices.h"

#include <regex>

#include "base/codec.h"
#include "crypto/crypto.h"

namespace vantrel::devices {

std::string obdID(std::string_view local) {
  std::string text = "obd:";
  text += local;
  auto sum = crypto::Sha256(base::AsBytes(text));
  return "o-" + base::HexEncode(std::span<const std::uint8_t>(sum.data(), 6));
}

std::string busidFromID(std::string_view id) {
  if (id.size() <= 2 || !id.starts_with("u-")) return "";
  static const std::regex kBusID(R"(^[0-9]{1,3}-[0-9]{1,3}(\.[0-9]{1,3}){0,6}$)");
  std::string rest(id.substr(2));
  return std::regex_match(rest, kBusID) ? rest : "";
}

LocalDevice screenDevice() {
  return LocalDevice{"p-pantalla", "Pantalla de esta computadora", "screen",
                     "Telvisto \xc2\xb7 el t\xc3\xa9"
                     "cnico ve y controla esta pantalla",
                     "screen"};
}

}  // namespace vantrel::devices
