#include "net/http_url.h"

#include <charconv>

#include "base/url.h"
#include "net/http_headers.h"
#include "net/tcp.h"

namespace vantrel::net {

namespace {

std::uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return 0;
}

}  // namespace

std::string Url::HostPort() const { return JoinHostPort(host, port); }

std::string Url::HostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != DefaultPort(scheme)) h += ":" + std::to_string(port);
  return h;
}

base::Result<Url> ParseUrl(std::string_view s) {
  Url u;
  auto colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) return base::Failf("url {:?}: missing scheme", s);
  for (char c : s.substr(0, colon))
    u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string_view rest = s.substr(colon + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos)
    return base::Failf("url {:?}: user information is not supported", s);
  if (authority.empty()) return base::Failf("url {:?}: missing host", s);
  std::string_view port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Failf("url {:?}: bad IPv6 host", s);
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Failf("url {:?}: bad host", s);
      port = after.substr(1);
    }
  } else {
    auto c = authority.rfind(':');
    if (c != std::string_view::npos) {
      u.host = std::string(authority.substr(0, c));
      port = authority.substr(c + 1);
    } else {
      u.host = std::string(authority);
    }
  }
  if (u.host.empty()) return base::Failf("url {:?}: missing host", s);
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535) {
      return base::Failf("url {:?}: bad port", s);
    }
    u.port = static_cast<std::uint16_t>(v);
  } else {
    u.port = DefaultPort(u.scheme);
    if (u.port == 0) return base::Failf("url {:?}: missing port", s);
  }
  u.target = target.empty() ? "/" : std::string(target);
  if (u.target.front() == '?') u.target.insert(0, "/");
  for (unsigned char c : u.target) {
    if (c <= ' ' || c == 0x7f) return base::Failf("url {:?}: bad character in path", s);
  }
  return u;
}

std::string QueryEscape(std::string_view s) { return base::QueryEscape(s); }

base::Result<std::string> QueryUnescape(std::string_view s) { return base::Unescape(s, true); }

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  for (auto& [k, v] : ParseQuery(query)) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace vantrel::net
