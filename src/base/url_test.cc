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
  for (const char* bad :
       {"://x", "http://h/%zz", "http://h/%4", "http://h:80x/", "http://h\n/", "1a:b", "http://a b/"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

TEST(URL, Escaping) {
  // A segment escapes '/', '?', ';' and ','; a whole path keeps '/'; a
  // query component escapes every reserved character and turns spaces into '+'.
  EXPECT_EQ(PathEscape("a/b?c;d,e f%g:h@i=j+k$&"), "a%2Fb%3Fc%3Bd%2Ce%20f%25g:h@i=j+k$&");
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
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q["a"], (std::vector<std::string>{"x y", "&"}));
  EXPECT_EQ(q["flag"], (std::vector<std::string>{""}));
  EXPECT_EQ(EncodeQuery(q), "a=x+y&a=%26&flag=&z=1");
}

}  // namespace
}  // namespace vantrel::base
