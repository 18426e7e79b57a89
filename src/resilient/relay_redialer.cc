#include "resilient/relay_redialer.h"

namespace vantrel::resilient {

Redialer RelayRedialer(std::string relayAddr, std::string room, char role, securechan::Config config,
                       transport::Options dialOpts, base::Duration handshakeLimit) {
  return [relayAddr = std::move(relayAddr), room = std::move(room), role, config = std::move(config),
          dialOpts, handshakeLimit](const base::ContextPtr& ctx) -> base::Result<base::StreamPtr> {
    auto conn = transport::Dial(ctx, relayAddr, room, role, dialOpts);
    if (!conn) return base::Fail(conn.error());
    base::Result<securechan::ConnPtr> sc = base::Fail(base::ErrCanceled);
    // The handshake waits on the peer: the context must be able to end it,
    // and a peer (or relay) that pairs and then stays silent must not hold
    // the redial for ever.
    auto hctx = base::Context::WithTimeout(ctx, handshakeLimit);
    {
      auto closeOnDone = base::CloseOnDone(hctx, *conn);
      sc = role == 'I' ? securechan::Initiate(*conn, config) : securechan::Respond(*conn, config);
    }
    if (!sc) {
      (void)(*conn)->Close();
      if (hctx->IsDone() && !ctx->IsDone())
        return base::Failf("resilient: secure channel handshake timed out");
      return base::Fail(sc.error());
    }
    return base::StreamPtr(*sc);
  };
}

}  // namespace vantrel::resilient
