/*
 * Splits URLs and query strings into decoded parts and puts them back together. ParseURL cuts from
 * the outside in: fragment, scheme, query, then authority, and what is left is the path. It uses
 * SplitHost and ParsePort to check the host but stores it undivided, so Hostname and Port split it
 * again when asked. Escape and ShouldEscape serve all the encoders, with a Mode that picks the
 * reserved characters to keep; Unescape serves all decoding.
 */
#include "base/url.h"

#include <cctype>

namespace vantrel::base {

namespace {

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

enum class Mode { kPath, kPathSegment, kQuery };

// Among the reserved characters listed here, kPath escapes only '?', kPathSegment also escapes
// '/', ';' and ',', which could split a segment, and kQuery escapes them all.
bool ShouldEscape(unsigned char c, Mode m) {
  if (IsAlnum(c)) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (m) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kQuery:
          return true;
      }
  }
  // Reached by every byte not listed above, such as a space, '%', quotes and bytes from 0x80, so
  // UTF-8 text is escaped byte by byte.
  return true;
}

std::string Escape(std::string_view s, Mode m) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && m == Mode::kQuery) {
      out.push_back('+');
    } else if (ShouldEscape(c, m)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
std::string EscapePathText(std::string_view s) { return Escape(s, Mode::kPath); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQuery); }

Result<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: in "a%4", i is 1 and i + 2 is 3, the size, so the escape is
      // refused.
      int hi = i + 2 < s.size() ? HexVal(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexVal(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Failf("url: invalid URL escape \"{}\"", s.substr(i, std::min<size_t>(3, s.size() - i)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) return Failf("empty port");
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Failf("invalid port \"{}\"", s);
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so v is at most 655359 here and cannot overflow however long the
    // text is.
    if (v > 65535) return Failf("port \"{}\" out of range", s);
  }
  return static_cast<std::uint16_t>(v);
}

// Takes host, host:port or [host]:port. The brackets are removed and the port is not checked; it
// is empty both for "h" and for "h:".
Result<HostPort> SplitHost(std::string_view s) {
  HostPort hp;
  std::string_view after;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return Failf("missing ']' in host");
    hp.host.assign(s.substr(1, close - 1));
    after = s.substr(close + 1);
    if (!after.empty() && after.front() != ':') return Failf("invalid text after ']' in host");
  } else {
    auto colon = s.find(':');
    hp.host.assign(s.substr(0, colon));
    if (colon != std::string_view::npos) after = s.substr(colon);
    // after still starts with its own colon, so the search begins at 1; a bare IPv6 address such
    // as ::1 is refused here.
    if (after.find(':', 1) != std::string_view::npos) return Failf("too many colons in host");
  }
  if (!after.empty()) hp.port.assign(after.substr(1));
  return hp;
}

std::string URL::Hostname() const {
  auto hp = SplitHost(host);
  return hp ? hp->host : host;
}

std::string URL::Port() const {
  auto hp = SplitHost(host);
  return hp ? hp->port : std::string();
}

std::string URL::EscapedPath() const { return EscapePathText(path); }

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority || !scheme.empty() || !host.empty() || has_userinfo) {
    if (has_authority || !host.empty() || has_userinfo) {
      out += "//";
      if (has_userinfo) out += userinfo + "@";
      out += host;
    }
  }
  std::string p = EscapedPath();
  if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
  if (out.empty()) {
    // A relative path whose first segment holds a ':' would read back as a
    // scheme.
    auto colon = p.find(':');
    // With no slash, find gives npos, which is greater than any colon position, so "a:b" becomes
    // "./a:b".
    if (colon != std::string::npos && p.find('/') > colon) out += "./";
  }
  out += p;
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, Mode::kPath);
  return out;
}

Result<URL> ParseURL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return Failf("url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = s;
  // The fragment goes first, so a '?' or ':' after the '#' is not taken for a query or scheme.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), false);
    if (!frag) return Fail(frag.error());
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // A scheme: a letter, then letters, digits, '+', '-', '.', up to a ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if (std::isalpha(c)) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Failf("url: missing protocol scheme");
      u.scheme.assign(rest.substr(0, i));
      for (auto& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    // Also reached by a character no scheme may hold: in "/a:b" the slash stops the search and the
    // colon stays in the path.
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    u.has_authority = true;
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.has_userinfo = true;
      u.userinfo.assign(auth.substr(0, at));
      auth = auth.substr(at + 1);
    }
    for (unsigned char c : auth) {
      if (c == ' ' || c == '%' || c == '/' || c == '\\' || c == '"' || c == '<' || c == '>') {
        return Failf("url: invalid character \"{}\" in host name", static_cast<char>(c));
      }
    }
    u.host.assign(auth);
    auto hp = SplitHost(auth);
    if (!hp) return Failf("url: {}", hp.error());
    if (!hp->port.empty() && !ParsePort(hp->port)) {
      return Failf("url: invalid port \":{}\" after host", hp->port);
    }
  }
  if (u.scheme.empty() && !u.has_authority) {
    auto seg = rest.substr(0, rest.find('/'));
    // A colon is still here when the scheme search gave up before it, as in "1a:b".
    if (seg.find(':') != std::string_view::npos)
      return Failf("url: first path segment in URL cannot contain colon");
  }
  auto path = Unescape(rest, false);
  if (!path) return Fail(path.error());
  u.path = *path;
  // raw_path keeps the path as it was written, since decoding loses the difference between %2F and
  // a slash.
  u.raw_path.assign(rest);
  return u;
}

namespace {

// Calls fn(raw pair, key, value) for each non-empty pair of a query whose
// key and value decode.
template <class Fn>
void ForEachPair(std::string_view raw, Fn fn) {
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    std::string_view k = pair, v;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto key = Unescape(k, true);
    auto val = Unescape(v, true);
    // A pair with a bad escape is dropped and the rest still count: "a=%zz&b=1" yields only b.
    if (!key || !val) continue;
    fn(pair, std::move(*key), std::move(*val));
  }
}

}  // namespace

Query ParseQuery(std::string_view raw) {
  Query q;
  ForEachPair(raw, [&](std::string_view pair, std::string key, std::string val) {
    // The test is on the raw pair, so a literal ';' drops the pair while an encoded %3B is kept.
    if (pair.find(';') == std::string_view::npos) q[std::move(key)].push_back(std::move(val));
  });
  return q;
}

// Keeps the pairs in their written order, duplicates included, and unlike ParseQuery keeps those
// with a raw ';'.
std::vector<std::pair<std::string, std::string>> ParseQueryList(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  ForEachPair(raw, [&](std::string_view, std::string key, std::string val) {
    out.emplace_back(std::move(key), std::move(val));
  });
  return out;
}

std::string EncodeQuery(const Query& q) {
  std::string out;
  // Keys come out in the order Query iterates; a key with no values is left out.
  for (const auto& [k, vs] : q) {
    std::string ek = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += ek + "=" + QueryEscape(v);
    }
  }
  return out;
}

}  // namespace vantrel::base
