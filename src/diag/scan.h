// The quick scan: VIN, answering modules and trouble codes of a car on a raw
// CAN bus, over OBD-II and UDS ReadDTCInformation with a minimal ISO-TP of
// its own. It knows nothing vehicle-specific; every wait is measured on the
// bus's clock, so a practice car used directly needs no real waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "vci/bus.h"

namespace vantrel::diag {

struct Module {
  std::string Addr;    // physical request identifier, upper-case hex ("7E0")
  std::string Answer;  // the identifier it answered on ("7E8")
  std::string Name;

  friend bool operator==(const Module&, const Module&) = default;
};

struct DTC {
  std::string Module;       // the module's Addr
  std::string Code;         // OBD "P0301"; UDS "P0301-00" (with the failure type)
  std::uint8_t Status = 0;  // UDS status byte; 0 for OBD codes
  std::string Kind;         // "stored" (OBD mode 03) or "uds"

  friend bool operator==(const DTC&, const DTC&) = default;
};

// One quick-scan result, as the "scan" service carries it.
struct ScanResult {
  std::string VIN;
  double Volts = 0;
  std::vector<Module> Modules;
  std::vector<DTC> DTCs;
  // The scan gave the bus up before its end (the factory software took the
  // device): what it had read is above, the rest was never asked.
  bool Interrupted = false;
  std::string Error;  // why the scan gave no result; empty on success
};

// The JSON object {"vin","volts","modules","dtcs","interrupted","error"};
// "interrupted" is left out when false, "error" when empty, a code's
// "status" when 0; lists are written as []. A reader that knows nothing of
// "interrupted" still reads the rest as before.
std::string ToJSON(const ScanResult& r);
// Reads that object back; null lists read as empty.
base::Result<ScanResult> ParseScanResult(std::string_view json);

// Scans on 11-bit and then 29-bit identifiers at 500000 bit/s. Fails only
// when the VCI is gone on connect, when an exchange fails while reading the
// VIN or discovering modules, or when neither setting found anything. After
// success the bus stays connected for the caller to close.
base::Result<ScanResult> Scan(vci::Bus& bus);
// The same, giving way: `giveWay` is asked before every request to the bus
// (each send, receive, connect...), so between two requests, never in the
// middle of one. Once it says yes, nothing more goes to the bus and the
// scan returns what it had read, marked Interrupted: an exchange in flight
// counts for nothing and the voltage is not read. A receive waits at most
// 50 ms, so the bus is given up within that and one request's round trip.
base::Result<ScanResult> Scan(vci::Bus& bus, const std::function<bool()>& giveWay);

// The pieces of the scan, for its tests and for callers that need one
// exchange.

// Answers by answering identifier.
using Answers = std::map<std::uint32_t, std::vector<std::uint8_t>>;

// Sends `request` (at most 7 bytes) in one single frame on `id` and gathers
// answers until `timeout` has passed on the bus clock: single frames, and
// segmented answers after a flow control of its own. A response-pending
// answer keeps the exchange open until 1.2 s after the request.
base::Result<Answers> Exchange(vci::Bus& bus, bool ext, std::uint32_t id, base::ByteSpan request,
                               vci::Duration timeout, bool functional);

std::string NameFor(std::uint32_t request);
std::uint32_t RequestAddrFor(std::uint32_t answer, bool ext);
std::string DecodeDTC2(std::uint8_t b0, std::uint8_t b1);
std::vector<DTC> DecodeOBDDTCs(const std::string& module, base::ByteSpan answer, const std::string& kind);
std::vector<DTC> DecodeUDSDTCs(const std::string& module, base::ByteSpan answer);
std::string CleanVIN(base::ByteSpan b);

}  // namespace vantrel::diag
