#include "net/tcp.h"

#include <charconv>

namespace vantrel::net {

TcpListener::~TcpListener() = default;

base::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view hp) {
  std::string_view host, port;
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') {
      return base::Failf("address {}: missing port", hp);
    }
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return base::Failf("address {}: missing port", hp);
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return base::Failf("address {}: too many colons", hp);
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535) {
    return base::Failf("address {}: bad port", hp);
  }
  return std::pair<std::string, std::uint16_t>{std::string(host), static_cast<std::uint16_t>(value)};
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<TcpConnPtr> DialTimeout(std::string_view hostport, base::Duration timeout) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), timeout);
  return Dial(ctx, hostport);
}

}  // namespace vantrel::net
