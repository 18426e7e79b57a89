/*
 * Splits and joins "host:port" text, and offers a dial that turns a timeout into a context
 * deadline.
 */
#include "net/tcp.h"

#include "base/url.h"

namespace vantrel::net {

TcpListener::~TcpListener() = default;

base::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view hp) {
  auto parts = base::SplitHost(hp);
  if (!parts) return base::Failf("address {}: {}", hp, parts.error());
  if (parts->port.empty()) return base::Failf("address {}: missing port", hp);
  auto port = base::ParsePort(parts->port);
  if (!port) return base::Failf("address {}: bad port", hp);
  return std::pair<std::string, std::uint16_t>{std::move(parts->host), *port};
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  // A colon in the host marks an IPv6 literal, which needs brackets to keep its last group apart
  // from the port: "::1" and 80 give "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<TcpConnPtr> DialTimeout(std::string_view hostport, base::Duration timeout) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), timeout);
  return Dial(ctx, hostport);
}

}  // namespace vantrel::net
