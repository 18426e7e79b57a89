// URLs as the HTTP client and server use them: a view of base::ParseURL
// (base/url.h) with the port resolved and the target kept as written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::net {

struct Url {
  std::string scheme;      // lower case: "http" or "https" (others are kept as given)
  std::string host;        // without brackets for IPv6 literals
  std::uint16_t port = 0;  // the scheme's default when the URL names none
  std::string target;      // path and query as they stand, "/" when empty
  // "host:port" ("[::1]:80" for IPv6), for dialling.
  std::string HostPort() const;
  // The Host header: host, with ":port" unless it is the scheme's default.
  std::string HostHeader() const;
};

// Parses an absolute http or https URL. A fragment is dropped; user
// information is refused.
base::Result<Url> ParseUrl(std::string_view url);

// Query escaping as in base/url.h (spaces become "+", everything but
// letters, digits and "-_.~" is percent-encoded), under the names the HTTP
// code uses.
std::string QueryEscape(std::string_view s);
base::Result<std::string> QueryUnescape(std::string_view s);

// The parameters of a query string ("a=1&b=x+y") in the order written,
// decoded. Pairs that do not decode are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);
// The first value of `key`, or nullopt.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

}  // namespace vantrel::net
