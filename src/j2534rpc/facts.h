// What the J2534 traffic crossing the virtual scanner says: whether a
// message the application writes is a step of module programming, and, from
// the car's answers, the VIN, the trouble codes and the identification data
// of every module (by the CAN identifier of its answers).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "j2534rpc/rpc.h"

namespace vantrel::j2534rpc {

// The diagnostic payload inside a message: the module address (the CAN
// identifier, the first four data bytes) and the service bytes. Bytes points
// into the message's data.
struct DiagPayload {
  std::uint32_t Address = 0;
  std::span<const std::uint8_t> Bytes;
};

// Locates the payload for CAN-framed (the application does ISO 15765-2) and
// ISO 15765 protocols; nullopt for anything else, for consecutive and
// flow-control frames and for data too short to hold one.
std::optional<DiagPayload> Payload(const Msg& m);

// The Spanish name of the programming step a payload starts or continues,
// or empty.
std::string_view ProgrammingStep(std::span<const std::uint8_t> payload);
// A programming step other than a data transfer (which only continues a
// download already started).
bool StartsProgramming(std::span<const std::uint8_t> payload);

struct StepFound {
  std::string_view Step;  // empty: not programming
  bool Starts = false;
};
// Whether a message the application writes is a programming step. Messages
// whose payload cannot be located are scanned (scanProgramming): on CAN
// framing the bytes after the identifier and the frame's protocol control
// bytes (a flow control frame not at all), on ISO 15765 nothing, on other
// protocols the whole data.
StepFound WriteIsProgramming(const Msg& m);
// Looks for a step at data offsets 0 to 3 and, for data longer than 3 bytes,
// also 4 to 7; the first offset that gives one wins.
StepFound scanProgramming(std::span<const std::uint8_t> data);

// The five-character SAE J2012 code of two DTC bytes ("P0301").
std::string dtc2(std::uint8_t a, std::uint8_t b);
// The bytes from 0x20 to 0x7E, trimmed of surrounding spaces, at most 40.
std::string printable(std::span<const std::uint8_t> b);

struct ModuleView {
  std::string Address;             // "7E8"
  std::vector<std::string> Codes;  // sorted
  std::vector<std::string> Parts;  // "name: value", sorted
};

struct FactsView {
  std::string VIN;
  std::vector<ModuleView> Modules;  // by address, ascending
};

// JSON: {"vin", "modules": [{"address", "codes", "parts"}]}, empty members left out.
void to_json(nlohmann::json& j, const ModuleView& m);
void to_json(nlohmann::json& j, const FactsView& v);
void to_json(nlohmann::ordered_json& j, const ModuleView& m);
void to_json(nlohmann::ordered_json& j, const FactsView& v);

// The facts learnt on one technician connection. Safe for concurrent use.
class Facts {
 public:
  // Records what a message received from the car says.
  void Observe(const Msg& m);
  std::string VIN() const;
  FactsView View() const;

 private:
  void addCode(std::uint32_t address, std::string code);

  mutable std::mutex mu;
  std::string vin;
  std::map<std::uint32_t, std::set<std::string>> codes;
  std::map<std::uint32_t, std::map<std::string, std::string>> parts;
};

}  // namespace vantrel::j2534rpc
