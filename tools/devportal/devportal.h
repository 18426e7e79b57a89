// The dev portal: a local stand-in for the web portal, for development, tests
// and the demo. It speaks every call of the portal client from the server
// side: sign-in with the "sid" cookie, shops and their technicians, stations
// and the devices they offer, link requests from waiting to accepted,
// rejected, expired, cancelled or ended, a relay host and a fresh room per
// request, the peer keys for both sides, and the history of sessions.
//
// State lives in memory; with a state file it is also written there after
// every change (session ids only as their SHA-256) and read back at start,
// whatever its size.
//
// What one shop can make the portal keep is bounded: a shop has at most
// kMaxStationsPerShop stations (a new one takes the place of the shop's
// station seen longest ago when that one is offline; with all of them online
// it is refused), a station offers at most kMaxDevicesPerStation devices, and
// names and ids have a length limit (in bytes).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_server.h"

namespace vantrel::devportal {

inline constexpr size_t kMaxStationsPerShop = 16;
inline constexpr size_t kMaxDevicesPerStation = 64;
inline constexpr size_t kMaxNameBytes = 256;  // station and device names
inline constexpr size_t kMaxIdBytes = 64;     // device ids
inline constexpr size_t kMaxModeBytes = 16;

struct Options {
  std::filesystem::path users_file;  // read at start and again when it changes
  std::string relay;                 // relay host handed out with every link ("" allowed)
  std::filesystem::path state_file;  // empty: memory only
  // A request nobody answered expires after this long.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(90);
  // A station that has not announced itself for this long is offline.
  std::chrono::milliseconds station_timeout = std::chrono::seconds(15);
  // Milliseconds since 1970-01-01 UTC; the system clock unless a test sets it.
  std::function<std::int64_t()> now_ms;
  // Writes the state file (temporary file, then rename) unless a test sets it.
  std::function<base::Status(const std::filesystem::path&, std::string_view)> write_state;
};

class Portal {
 public:
  static base::Result<std::unique_ptr<Portal>> New(Options options);
  virtual ~Portal();
  // The HTTP handler serving the portal API under "/api/".
  virtual net::HttpHandler Handler() = 0;
};

}  // namespace vantrel::devportal
