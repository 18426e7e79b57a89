// A stand-in for usbipd-win's usbipd.exe, driven by the scenario folder that
// VANTREL_FAKE_USB names (the tests copy one of scenarios/ there first).
//
//   usbipd state
//     Prints state.json as it is. Without it: state.generate holding a
//     number N prints N made-up devices (bus ids 1-1 to 1-999, 2-1, ...;
//     every tenth, from the first, a "Generic USB Hub", every tenth from the
//     sixth a "Teclado USB", the rest "Adaptador serie USB n"; every third,
//     from the first, bound), so 8 in 10 can be shared; with neither, no
//     devices.
//   usbipd bind --busid B   (or -b B)
//     Marks device B bound in state.json (a "PersistedGuid" made from B);
//     fails with exit 1 when there is no such device or state.json is not a
//     state.
// Every run is appended to calls.log as "usbipd ARGS..."; the files C.hang,
// C.denied, C.out, C.err and C.exit script a command C instead (fake_tool.h).
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_tool.h"

namespace {

using namespace vantrel::usbstand;
using Json = nlohmann::ordered_json;

Json Device(const std::string& busid, const std::string& description, const std::string& instance,
            const Json& guid) {
  return Json{{"BusId", busid},           {"ClientIPAddress", nullptr}, {"Description", description},
              {"InstanceId", instance},   {"IsForced", false},          {"PersistedGuid", guid},
              {"StubInstanceId", nullptr}};
}

std::string GuidFor(const std::string& busid) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : busid) h = (h ^ c) * 1099511628211ull;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", static_cast<std::uint32_t>(h >> 32),
                     static_cast<std::uint32_t>(h >> 16 & 0xffff), static_cast<std::uint32_t>(h & 0xffff),
                     static_cast<std::uint32_t>(h >> 48), h & 0xffffffffffffull);
}

std::string Generated(long n) {
  Json devs = Json::array();
  for (long i = 0; i < n; ++i) {
    std::string busid = fmt::format("{}-{}", 1 + i / 999, 1 + i % 999);
    std::string desc = i % 10 == 0   ? "Generic USB Hub"
                       : i % 10 == 5 ? "Teclado USB"
                                     : fmt::format("Adaptador serie USB {}", i);
    devs.push_back(Device(busid, desc, fmt::format("USB\\VID_0403&PID_6001\\A{:05}", i),
                          i % 3 == 0 ? Json(GuidFor(busid)) : Json(nullptr)));
  }
  return Json{{"Devices", devs}}.dump(2) + "\n";
}

int State(const Call& c) {
  if (auto s = ReadText(c.dir / "state.json")) {
    std::cout << *s << std::flush;
    return 0;
  }
  if (auto n = NumberIn(c.dir / "state.generate")) {
    std::cout << Generated(*n) << std::flush;
    return 0;
  }
  std::cout << Json{{"Devices", Json::array()}}.dump(2) << "\n";
  return 0;
}

int Bind(const Call& c) {
  auto busid = c.Value("--busid", "-b");
  if (!busid || busid->empty()) {
    std::cerr << "usbipd: error: bind needs --busid\n";
    return 1;
  }
  auto text = ReadText(c.dir / "state.json");
  Json state = text ? Json::parse(*text, nullptr, false) : Json();
  if (!state.is_object() || !state.contains("Devices") || !state["Devices"].is_array()) {
    std::cerr << "usbipd: error: the device state cannot be read\n";
    return 1;
  }
  for (Json& d : state["Devices"]) {
    if (d.is_object() && d.value("BusId", Json()) == Json(*busid)) {
      if (!d.contains("PersistedGuid") || d["PersistedGuid"].is_null()) d["PersistedGuid"] = GuidFor(*busid);
      if (!WriteText(c.dir / "state.json", state.dump(2) + "\n")) {
        std::cerr << "usbipd: error: cannot write the device state\n";
        return 1;
      }
      return 0;
    }
  }
  std::cerr << "usbipd: error: There is no device with busid '" << *busid << "'.\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Call call;
  if (auto done = Begin("usbipd", argc, argv, call)) return *done;
  if (call.Command() == "state") return State(call);
  if (call.Command() == "bind") return Bind(call);
  std::cerr << "usbipd: error: unknown command '" << call.Command() << "'\n";
  return 1;
}
