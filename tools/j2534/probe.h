// vantrel-j2534 probe: a J2534 04.04 client that checks a library, ours or
// a vendor's. It loads the library, binds its functions, opens the device,
// reads the versions and the battery, connects ISO15765 at 500000 bit/s with
// a flow-control filter for 7E0/7E8, asks for the VIN (09 02) and the
// stored codes (03), and closes again. Every J2534 call is kept with its
// status and, when it failed, the library's PassThruGetLastError text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diag/scan.h"
#include "j2534rpc/rpc.h"

namespace vantrel::j2534tool {

// One J2534 call of a probe.
struct Call {
  std::string Fn;      // "PassThruOpen"
  std::string Detail;  // what it was asked ("READ_VBATT", "09 02"); may be empty
  int Msgs = -1;       // messages read or written; -1 for other calls
  std::int32_t Status = 0;
  std::string StatusName;  // "ERR_TIMEOUT", "error 0x2A" for codes the API does not define
  std::string LastError;   // the library's text after a non-zero status
};

struct Report {
  std::string Library;
  bool Bound = false;  // the library loaded and has the nine functions a client needs
  std::optional<j2534rpc::Versions> Versions;
  std::optional<double> Volts;
  std::string VIN;  // empty when not read
  std::vector<diag::DTC> DTCs;
  std::vector<std::string> Missing;  // optional functions the library does not export
  std::vector<Call> Calls;
  std::string Error;  // the first thing that went wrong; empty when nothing did
};

struct ProbeOptions {
  // How long an answer may take, and how long once the car said it needs
  // more time (response pending).
  std::chrono::milliseconds Answer{2000};
  std::chrono::milliseconds Pending{5000};
  // The Timeout of each PassThruReadMsgs.
  std::uint32_t ReadTimeout = 250;
};

Report Probe(const std::string& library, const ProbeOptions& opt = {});

// {"library", "versions", "volts", "vin", "dtcs", "missing", "calls",
// "error"}: "versions", "volts" and "vin" are null when not read, "error"
// is left out when empty; "calls" holds {"fn", "detail", "msgs", "status",
// "statusName", "lastError"} with "detail" and "msgs" only where they apply.
std::string ToJSON(const Report& r);
// The same for people, one call per line.
std::string ToText(const Report& r);
// 0 when the VIN was read, 3 when the library did not load or is not a
// J2534 04.04 library, 1 otherwise.
int ExitCode(const Report& r);

}  // namespace vantrel::j2534tool
