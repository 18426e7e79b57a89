// URLs: parsing and writing out, path and query escaping, query strings,
// "host:port" and port numbers. The one parser of these for the whole tree:
// the HTTP and WebSocket clients and the TCP dialler read their addresses
// through it. Follows the usual web rules (RFC 3986 with the form encoding
// of queries): the path is kept decoded and escaped again when the URL is
// written out; a query is kept as written until it is parsed into its pairs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantrel::base {

struct URL {
  std::string scheme;    // lower case; empty for a relative reference
  std::string userinfo;  // as written, without the '@'
  bool has_userinfo = false;
  std::string host;  // host and optional ":port" as written; "[::1]:80" for IPv6
  bool has_authority = false;
  std::string path;       // decoded
  std::string raw_path;   // as written; String() writes `path` escaped anew
  std::string raw_query;  // as written, without the '?'
  std::string fragment;   // decoded

  // The host without port and brackets (SplitHost).
  std::string Hostname() const;
  // The port as written, or empty.
  std::string Port() const;
  // The path escaped for writing out ("/" where a path is required is
  // left to the caller).
  std::string EscapedPath() const;
  std::string String() const;
};

// Parses an absolute URL or a relative reference. Fails with "url: ..." on
// control characters, bad percent escapes, a bad scheme, a bad host or a
// bad port (ParsePort; an empty port after the ':' counts as none).
Result<URL> ParseURL(std::string_view s);

// A port number: decimal digits only, 0 to 65535. (These two fail with a
// bare reason, for the caller to put in context.)
Result<std::uint16_t> ParsePort(std::string_view s);

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written, unchecked; empty when none
};
// Takes "host", "host:port", "[v6]" or "[v6]:port" apart. Fails on a
// missing ']', text after ']' that is not ":port", or more than one ':'
// outside brackets (an IPv6 address needs them).
Result<HostPort> SplitHost(std::string_view s);

// Escapes `s` as one path segment (a "/" becomes "%2F").
std::string PathEscape(std::string_view s);
// Escapes `s` as a whole path (a "/" stays).
std::string EscapePathText(std::string_view s);
// Escapes `s` for a query key or value (a space becomes "+").
std::string QueryEscape(std::string_view s);
// Undoes PathEscape (query = false) or QueryEscape (query = true).
Result<std::string> Unescape(std::string_view s, bool query);

// A parsed query: each key with its values in the order written.
using Query = std::map<std::string, std::vector<std::string>>;
// Parses "a=1&b=2"; malformed pairs (bad escapes, ';') are skipped.
Query ParseQuery(std::string_view raw);
// The pairs of "a=1&b=2" in the order written, decoded; pairs that do not
// decode are skipped (a ';' is kept as text).
std::vector<std::pair<std::string, std::string>> ParseQueryList(std::string_view raw);
// Encodes with the keys in sorted order.
std::string EncodeQuery(const Query& q);

}  // namespace vantrel::base
