#include "transport/transport.h"

#include "net/tcp.h"
#include "relay/relay.h"
#include "wsconn/wsconn.h"

namespace vantrel::transport {

bool IsWebSocketAddr(std::string_view relay_addr) { return relay_addr.find("://") != std::string_view::npos; }

base::Result<base::StreamPtr> Dial(const base::ContextPtr& ctx, std::string_view relay_addr,
                                   std::string_view room, char role, const Options& opts) {
  if (IsWebSocketAddr(relay_addr)) {
    return wsconn::Dial(
        ctx, relay_addr, room, role == 'R' ? "R" : "I",
        wsconn::Options{.pair_timeout = opts.pair_timeout, .connect_timeout = opts.connect_timeout});
  }
  auto conn = net::Dial(
      base::Context::WithTimeout(ctx ? ctx : base::Context::Background(), opts.connect_timeout), relay_addr);
  if (!conn) return base::Fail(conn.error());
  (void)(*conn)->SetNoDelay(true);
  {
    // The wait for the peer ends with the caller's context too: a link that
    // is being shut down must not sit out the pair time-out.
    auto reg = base::CloseOnDone(ctx, *conn);
    if (auto st = relay::Join(**conn, room, role, relay::JoinOptions{.pair_timeout = opts.pair_timeout});
        !st) {
      (void)(*conn)->Close();
      return base::Fail(st.error());
    }
  }
  return base::StreamPtr(*conn);
}

}  // namespace vantrel::transport
