#include "wsconn/wsconn.h"

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "net/websocket.h"

namespace vantrel::wsconn {

namespace {

// The ready message is a small JSON object; anything much larger is not it.
constexpr size_t kMaxReady = 64 * 1024;

bool IsReady(const net::WsMessage& m) {
  if (m.type != net::WsType::kText) return false;
  auto j = nlohmann::json::parse(m.data.begin(), m.data.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("type");
  return it != j.end() && it->is_string() && it->get<std::string>() == "ready";
}

}  // namespace

base::Result<std::string> RoomURL(std::string_view relay_url, std::string_view room, std::string_view role) {
  if (role != "I" && role != "R") return base::Fail(base::Error("wsconn: role must be I or R"));
  auto u = base::ParseURL(relay_url);
  if (!u) return base::Failf("wsconn: bad relay url: {}", u.error());
  if (u->scheme == "http") {
    u->scheme = "ws";
  } else if (u->scheme == "https") {
    u->scheme = "wss";
  }
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The room is escaped as a segment here and the whole path once more when
  // the URL is written out, so a '%' of the first escaping becomes "%25".
  u->path = path + "/room/" + base::PathEscape(room);
  auto q = base::ParseQuery(u->raw_query);
  q["role"] = {std::string(role)};
  u->raw_query = base::EncodeQuery(q);
  return u->String();
}

base::Result<base::StreamPtr> Dial(const base::ContextPtr& ctx, std::string_view relay_url,
                                   std::string_view room, std::string_view role, const Options& opts) {
  auto addr = RoomURL(relay_url, room, role);
  if (!addr) return base::Fail(addr.error());
  auto ws = net::DialWebSocket(
      base::Context::WithTimeout(ctx ? ctx : base::Context::Background(), opts.connect_timeout), *addr);
  if (!ws) return base::Failf("wsconn: dial: {}", ws.error());
  auto wait = base::Context::WithTimeout(ctx ? ctx : base::Context::Background(), opts.pair_timeout);
  auto m = (*ws)->ReadMessage(wait, kMaxReady);
  wait->Cancel();
  if (!m && !base::Is(m.error(), net::ErrWsMessageTooBig)) {
    (void)(*ws)->CloseWith(net::kWsPolicyViolation, "no pairing");
    return base::Failf("wsconn: did not pair: {}", m.error());
  }
  if (!m || !IsReady(*m)) {
    (void)(*ws)->CloseWith(net::kWsProtocolError, "unexpected message");
    return base::Fail(base::Error("wsconn: relay did not send ready"));
  }
  return base::StreamPtr(*ws);
}

}  // namespace vantrel::wsconn
