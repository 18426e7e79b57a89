/*
 * Checks ParseURL, SplitHost, ParsePort and the escaping and query functions, mostly through
 * tables of inputs with the results they must give. The tests go both ways: text is taken apart
 * and its fields compared, then written out again and compared with a fixed form. That form is not
 * the input itself, since the scheme comes back in lower case and the path is escaped anew.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace vantrel::base {
namespace {

TEST(URL, ParseAndWriteBack) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* out;
  } cases[] = {
      {"https://relay.example/base/", "https", "relay.example", "/base/", "", "https://relay.example/base/"},
      {"HTTP://h:8080/x?a=1&role=Q", "http", "h:8080", "/x", "a=1&role=Q", "http://h:8080/x?a=1&role=Q"},
      {"ws://[::1]:9/a%20b/c%2Fd", "ws", "[::1]:9", "/a b/c/d", "", "ws://[::1]:9/a%20b/c/d"},
      {"wss://u:p@h", "wss", "h", "", "", "wss://u:p@h"},
      {"tcp://10.0.0.1:5", "tcp", "10.0.0.1:5", "", "", "tcp://10.0.0.1:5"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->String(), c.out) << c.in;
  }
  // A relative path with a colon in its first segment must not read back
  // as a scheme.
  URL rel;
  // Written bare, the text before the colon would parse as scheme "a". String() therefore puts
  // "./" in front, and the parse below must find an empty scheme.
  rel.path = "a:b/c";
  EXPECT_EQ(rel.String(), "./a:b/c");
  auto back = ParseURL(rel.String());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->scheme, "");
  auto v6 = ParseURL("ws://[::1]:9/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "9");
}

TEST(URL, Rejects) {
  // The entries cover different rules: 65536 is one above the highest port, "%4" ends before its
  // second hex digit, "1a" starts a scheme with a digit, and "::1" has several colons without
  // brackets.
  for (const char* bad :
       {"://x", "http://h/%zz", "http://h/%4", "http://h:80x/", "http://h\n/", "1a:b", "http://a b/",
        "http://h:65536/", "http://[::1]x/", "http://[::1/", "http://::1/"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

TEST(URL, KeepsThePathAsWritten) {
  auto u = ParseURL("http://h/a%2Fb%7e?q=1");
  ASSERT_TRUE(u);
  // Both "%2F" and "/" decode to a slash, so `path` can no longer tell them apart; only `raw_path`
  // still can.
  EXPECT_EQ(u->path, "/a/b~");
  EXPECT_EQ(u->raw_path, "/a%2Fb%7e");
}

TEST(HostPort, SplitsAndParsesPorts) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"h", true, "h", ""},    {"h:80", true, "h", "80"},  {"h:", true, "h", ""},
      {":0", true, "", "0"},   {"[::1]", true, "::1", ""}, {"[::1]:443", true, "::1", "443"},
      {"h:x", true, "h", "x"},  // the port is the caller's to check
      {"::1", false},          {"a:b:c", false},           {"[::1", false},
      {"[::1]x", false},       {"[::1]x:80", false},
  };
  for (const auto& c : cases) {
    auto hp = SplitHost(c.in);
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    // Refused cases give no host or port, so those pointers are null and must not reach the string
    // comparisons below.
    if (!c.ok) continue;
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
  struct PortCase {
    const char* in;
    int want;  // -1: refused
  } ports[] = {{"0", 0},    {"80", 80},  {"065535", 65535}, {"65535", 65535}, {"65536", -1},
               {"", -1},    {"+80", -1}, {"-1", -1},        {"8 0", -1},      {"99999999999999999999", -1},
               {"0x50", -1}};
  for (const auto& c : ports) {
    auto p = ParsePort(c.in);
    ASSERT_EQ(p.has_value(), c.want >= 0) << c.in;
    if (p) {
      EXPECT_EQ(*p, c.want) << c.in;
    }
  }
}

TEST(URL, Escaping) {
  // A segment escapes '/', '?', ';' and ','; a whole path keeps '/'; a
  // query component escapes every reserved character and turns spaces into '+'.
  EXPECT_EQ(PathEscape("a/b?c;d,e f%g:h@i=j+k$&"), "a%2Fb%3Fc%3Bd%2Ce%20f%25g:h@i=j+k$&");
  // The input is taken as plain text, so its "%" is escaped too: "%2F" becomes "%252F".
  EXPECT_EQ(EscapePathText("/x/a%2F b"), "/x/a%252F%20b");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  auto u = Unescape("a+b%2Fc", true);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, "a b/c");
  auto p = Unescape("a+b", false);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "a+b");
}

TEST(URL, QueryRoundTripSortsKeys) {
  auto q = ParseQuery("z=1&a=x+y&bad=%zz&semi=1;2&&a=%26&flag");
  // Only "z", "a" and "flag" remain: "bad" has a broken escape, "semi" has a ';', and the empty
  // piece in "&&" adds nothing. The size is checked first because operator[] below would insert a
  // missing key.
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q["a"], (std::vector<std::string>{"x y", "&"}));
  EXPECT_EQ(q["flag"], (std::vector<std::string>{""}));
  EXPECT_EQ(EncodeQuery(q), "a=x+y&a=%26&flag=&z=1");
  // The list keeps the order and the pairs with ';'.
  auto list = ParseQueryList("z=1&a=x+y&bad=%zz&semi=1;2&&a=%26&flag");
  EXPECT_EQ(list, (std::vector<std::pair<std::string, std::string>>{
                      {"z", "1"}, {"a", "x y"}, {"semi", "1;2"}, {"a", "&"}, {"flag", ""}}));
}

}  // namespace
}  // namespace vantrel::base
