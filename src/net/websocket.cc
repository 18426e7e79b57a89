/*
 * Splits a WebSocket URL into what a dial needs, returning an error at the first part that does
 * not fit.
 */
#include "net/websocket.h"

#include "base/url.h"

namespace vantrel::net {

const base::Error ErrWsMessageTooBig = base::Error::Sentinel("websocket: message too big");

base::Result<WsTarget> ParseWsURL(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u) return base::Failf("websocket: {}", u.error());
  WsTarget t;
  if (u->scheme == "wss") {
    t.tls = true;
  } else if (u->scheme != "ws") {
    return base::Failf("websocket: unsupported scheme \"{}\" (want ws or wss)", u->scheme);
  }
  t.host = u->Hostname();
  if (t.host.empty()) return base::Failf("websocket: no host in {}", url);
  std::string port = u->Port();
  if (port.empty()) {
    t.port = t.tls ? 443 : 80;
  } else {
    auto p = base::ParsePort(port);
    // Port 0 is refused even when it parses, as no server can be dialled there.
    if (!p || *p == 0) return base::Failf("websocket: bad port \"{}\"", port);
    t.port = *p;
  }
  t.host_header = u->host;
  t.target = u->EscapedPath();
  // An empty path with the query "x=1" becomes "/" here and "/?x=1" below.
  if (t.target.empty() || t.target[0] != '/') t.target.insert(t.target.begin(), '/');
  if (!u->raw_query.empty()) t.target += "?" + u->raw_query;
  return t;
}

}  // namespace vantrel::net
