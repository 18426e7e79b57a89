// The portal client: every HTTP JSON call the program makes to the portal.
//
// `base` is the portal's base address without a trailing slash; paths are
// appended to it as they stand. After sign-in the portal knows the user by
// the "sid" cookie, sent on every later call as "Cookie: sid=<value>".
//
// Every call uses a fresh HTTP client with a whole-request time-out of 15
// seconds and reads at most 1 MiB of the answer. A failure to send the
// request or to receive the answer is returned as the transport's error
// (net::ErrTransport is among its identities). Any status but 200 becomes an
// error: ErrSessionExpired for 403 {"error":"Inicia sesión."} (except on
// sign-in), the portal's own "error" text when there is one, else
// "portal: HTTP <status>". Nothing here retries, logs or keeps state; every
// call may be made from any thread at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::portal {

// The portal no longer accepts the session; callers sign the user out.
// Recognised by identity (base::Is), never by text.
extern const base::Error ErrSessionExpired;

struct Me {
  std::string email;
  std::string name;  // display name
  std::string role;  // the account's role as the portal names it; not interpreted
};

// A device a shop computer offers.
struct LinkDevice {
  std::string id;
  std::string name;
  std::string mode;   // "obd", "usb" or "screen"
  bool busy = false;  // a shop session runs on it
};

// A technician asks for one of this station's devices.
struct LinkRequest {
  std::string id;
  std::string device;  // device id
  std::string device_name;
  std::string mode;
  std::string tech_name;
  std::string tech_pubkey;  // 64 hex digits
  std::string room;         // relay room for this link
};

struct LinkStationResult {
  std::string relay_host;  // may be empty
  std::vector<LinkRequest> requests;
};

// A device offered by one of the technician's shops.
struct RemoteDevice {
  std::string station;  // the shop computer's public key, 64 hex digits
  std::string station_name;
  std::string id;
  std::string name;
  std::string mode;
  bool busy = false;  // another technician uses it
};

struct LinkConnectResult {
  std::string id;  // request id to poll
  std::string room;
  std::string relay_host;
  std::string peer;    // the shop computer's public key, 64 hex digits
  std::string status;  // not used by the program
};

struct HistoryEntry {
  std::string tech_name;
  std::string mode;
  std::string device;  // device name
  std::string vin;
  std::int64_t started_at = 0;           // ms since 1970-01-01 UTC
  std::optional<std::int64_t> ended_at;  // nullopt while the session runs
};

// POST /api/login; the session id from the "sid" cookie of the answer.
base::Result<std::string> Login(std::string_view base, std::string_view email, std::string_view password);
// GET /api/state; ErrSessionExpired when "me" is null or absent.
base::Result<Me> WhoAmI(std::string_view base, std::string_view sid);
// POST /api/logout with {}.
base::Status Logout(std::string_view base, std::string_view sid);
// POST /api/link/station: announces this station and its devices; the
// relay host and the requests waiting for this station.
base::Result<LinkStationResult> LinkStation(std::string_view base, std::string_view sid,
                                            std::string_view pubkey, std::string_view name,
                                            const std::vector<LinkDevice>& devices);
// POST /api/link/stop: withdraws the station.
base::Status LinkStop(std::string_view base, std::string_view sid, std::string_view pubkey);
// POST /api/link/answer: accepts or refuses a request.
base::Status LinkAnswer(std::string_view base, std::string_view sid, std::string_view id,
                        std::string_view pubkey, bool accept);
// POST /api/link/end: a link ended (or a waiting request is taken back).
base::Status LinkEnd(std::string_view base, std::string_view sid, std::string_view id, std::string_view vin);
// GET /api/link/devices: the devices of the technician's shops.
base::Result<std::vector<RemoteDevice>> LinkDevices(std::string_view base, std::string_view sid);
// GET /api/link/history: past and running sessions.
base::Result<std::vector<HistoryEntry>> LinkHistory(std::string_view base, std::string_view sid);
// POST /api/link/connect: asks a shop's station for one of its devices.
base::Result<LinkConnectResult> LinkConnect(std::string_view base, std::string_view sid,
                                            std::string_view station, std::string_view device,
                                            std::string_view pubkey);
// GET /api/link/request?id=...: "accepted", "rejected", "ended", "expired",
// "cancelled", or anything else while the shop has not answered.
base::Result<std::string> LinkRequestStatus(std::string_view base, std::string_view sid, std::string_view id);

// The whole-request time-out of every call (15 seconds). Tests shorten it;
// the program never changes it.
base::Duration CallTimeout();
void SetCallTimeoutForTest(base::Duration timeout);
// The body limit of every answer (1 MiB).
inline constexpr size_t kMaxAnswer = 1 << 20;

}  // namespace vantrel::portal
