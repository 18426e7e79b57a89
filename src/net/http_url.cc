/*
 * Takes an absolute URL apart for dialling and for the request line, and builds host strings back
 * from the parts. ParseUrl leaves the syntax to base::ParseURL, then refuses what the client
 * cannot use and settles the port, so a Url it returns has a host and a non-zero port.
 */
#include "net/http_url.h"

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
  // A colon in host means an IPv6 literal, whose brackets must come back: "::1" on port 8080 gives
  // "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != DefaultPort(scheme)) h += ":" + std::to_string(port);
  return h;
}

base::Result<Url> ParseUrl(std::string_view s) {
  auto u = base::ParseURL(s);
  if (!u) {
    std::string_view why = u.error().Text();
    // The message built below starts with "url" itself, so the prefix would show twice.
    if (why.starts_with("url: ")) why.remove_prefix(5);
    return base::Failf("url {:?}: {}", s, why);
  }
  if (u->scheme.empty() || !u->has_authority) return base::Failf("url {:?}: missing scheme", s);
  if (u->has_userinfo) return base::Failf("url {:?}: user information is not supported", s);
  Url out;
  out.scheme = u->scheme;
  out.host = u->Hostname();
  if (out.host.empty()) return base::Failf("url {:?}: missing host", s);
  if (std::string port = u->Port(); !port.empty()) {
    auto p = base::ParsePort(port);
    if (!p || *p == 0) return base::Failf("url {:?}: bad port", s);
    out.port = *p;
  } else {
    out.port = DefaultPort(out.scheme);
    if (out.port == 0) return base::Failf("url {:?}: missing port", s);
  }
  // The target goes out as written.
  out.target = u->raw_path.empty() ? "/" : u->raw_path;
  if (!u->raw_query.empty()) out.target += "?" + u->raw_query;
  // A space or line break would end the target early in the request line. As signed values, bytes
  // from 0x80 up would compare below ' ' and be refused too, hence unsigned char.
  for (unsigned char c : out.target) {
    if (c <= ' ' || c == 0x7f) return base::Failf("url {:?}: bad character in path", s);
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return base::QueryEscape(s); }

base::Result<std::string> QueryUnescape(std::string_view s) { return base::Unescape(s, true); }

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  return base::ParseQueryList(query);
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  for (auto& [k, v] : ParseQuery(query)) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace vantrel::net
