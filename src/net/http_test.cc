// The HTTP server and client against each other on 127.0.0.1, plus raw
// sockets where a test needs a client that misbehaves.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/http_url.h"
#include "net/resolver.h"
#include "net/tcp.h"

namespace vantrel::net {
namespace {

using namespace std::chrono_literals;

// Binds port 0, so the system picks a free port and tests cannot collide on one; UrlOf and
// RawExchange read the chosen port back from the server. The error text is streamed into the
// assertion, which evaluates it only on failure, so s.error() is not touched when listening
// worked.
std::unique_ptr<HttpServer> Start(HttpHandler h, HttpServerOptions opt = {}) {
  auto s = HttpServer::Listen("127.0.0.1:0", std::move(h), opt);
  EXPECT_TRUE(s) << s.error().Text();
  return std::move(*s);
}

// The target is pasted straight after the port, so it has to start with "/".
std::string UrlOf(const HttpServer& s, std::string_view target) {
  return fmt::format("http://127.0.0.1:{}{}", s.Port(), target);
}

// Sends raw bytes and reads until the server closes or `until` shows up.
std::string RawExchange(const HttpServer& s, std::string_view bytes, std::string_view until = {},
                        base::Duration limit = 5s) {
  // Opens a new connection per call. The checks here are EXPECT, not ASSERT, because ASSERT
  // returns without a value and does not compile in a function that returns a string; hence the
  // explicit return when dialling fails.
  auto c = DialTimeout(fmt::format("127.0.0.1:{}", s.Port()), 2s);
  EXPECT_TRUE(c);
  if (!c) return {};
  EXPECT_TRUE(base::WriteAll(**c, bytes));
  (*c)->SetReadDeadline(base::Clock::now() + limit);
  std::string got;
  std::uint8_t buf[4096];
  for (;;) {
    // A close by the server, a broken connection and the passed deadline all end the loop the same
    // way, and the caller gets whatever arrived before. With an empty `until`, an exchange on a
    // connection the server keeps open therefore lasts the whole `limit`.
    auto n = (*c)->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<char*>(buf), *n);
    // Searches everything received so far, not just the new bytes, since the marker may be split
    // between two reads.
    if (!until.empty() && got.find(until) != std::string::npos) break;
  }
  return got;
}

// Escaping and parsing of query strings. A space is written as "+", so a real plus sign has to
// become "%2B" or it would come back as a space. Characters outside ASCII are escaped byte by
// byte: "ñ" is two bytes in UTF-8 and gives "%C3%B1".
TEST(HttpUrl, QueryEscapeAndParse) {
  struct Case {
    std::string in, escaped;
  } cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09"},    {"a b", "a+b"}, {"a&b=c", "a%26b%3Dc"},
      {"ñ/?#+%", "%C3%B1%2F%3F%23%2B%25"}, {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.escaped) << c.in;
    auto back = QueryUnescape(c.escaped);
    ASSERT_TRUE(back) << c.escaped;
    EXPECT_EQ(*back, c.in);
  }
  // Covers an escape with no digits, one cut off after a single digit, and ones with a digit that
  // is not hexadecimal.
  for (std::string_view bad : {"%", "%4", "%zz", "a%g1"}) EXPECT_FALSE(QueryUnescape(bad)) << bad;

  auto q = ParseQuery("k=a+b&x=%26&k=second&flag&bad=%zz");
  // Five pairs go in and four come out: "bad=%zz" is dropped for its broken escape without
  // spooiling the rest. The repeated "k" stays as an entry of its own at index 2, and "flag"
  // without "=" gets an empty value. This is an ASSERT because the indexes below need the entries
  // to exist.
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"k", "a b"}));
  EXPECT_EQ(q[1].second, "&");
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"flag", ""}));
  // With a repeated key the first value wins.
  EXPECT_EQ(QueryValue("k=a+b&k=second", "k"), "a b");
  // A missing key gives nullopt, which keeps it apart from a key that is present with an empty
  // value.
  EXPECT_EQ(QueryValue("k=1", "missing"), std::nullopt);
}

TEST(HttpUrl, ParseUrl) {
  // The rejected rows stop after `ok`; their other fields are value-initialised and not compared.
  // Among the accepted rows, a missing port becomes 80 or 443 by scheme, a target without a path
  // gains "/" ("?q=1" becomes "/?q=1"), and the fragment is dropped. The Host header leaves out
  // the scheme's default port, even one written in the URL, and puts the brackets back around an
  // IPv6 address.
  struct Case {
    std::string in;
    bool ok;
    std::string scheme, host;
    std::uint16_t port;
    std::string target, host_header;
  } cases[] = {
      {"http://127.0.0.1:8080/api/x?y=1", true, "http", "127.0.0.1", 8080, "/api/x?y=1", "127.0.0.1:8080"},
      {"HTTPS://portal.example", true, "https", "portal.example", 443, "/", "portal.example"},
      {"http://h?q=1#frag", true, "http", "h", 80, "/?q=1", "h"},
      {"http://[::1]:9/p", true, "http", "::1", 9, "/p", "[::1]:9"},
      {"https://h:443/p", true, "https", "h", 443, "/p", "h"},
      {"http://h/a%2Fb%7e?x=%20", true, "http", "h", 80, "/a%2Fb%7e?x=%20", "h"},  // as written
      {"portal.example/api", false},
      {"http://", false},
      {"http://user:pw@h/", false},
      {"http://h:0/", false},
      {"http://h:99999/", false},
      {"http://h/a b", false},
      {"http://[::1]x/", false},
      {"http://h/%zz", false},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.in);
    // Must stop the test on a mismatch: the checks below dereference `u`, which holds no value
    // after a failed parse.
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->target, c.target) << c.in;
    EXPECT_EQ(u->HostHeader(), c.host_header) << c.in;
  }
}

// Cookie lookup goes through several Cookie lines, compares whole names ("vt80" does not match
// "vt8080") and strips the quotes around a value. Get, in contrast, returns just the first line,
// unparsed.
TEST(HttpHeaders, CookiesAndCase) {
  HttpHeaders h;
  h.Add("cookie", "a=1; vt8080=tok; b=\"q\"");
  h.Add("Cookie", "late=2");
  EXPECT_EQ(CookieValue(h, "vt8080"), "tok");
  EXPECT_EQ(CookieValue(h, "b"), "q");
  EXPECT_EQ(CookieValue(h, "late"), "2");
  EXPECT_EQ(CookieValue(h, "vt80"), std::nullopt);
  EXPECT_EQ(h.Get("COOKIE"), "a=1; vt8080=tok; b=\"q\"");

  // Set-Cookie holds one cookie per line, followed by attributes that must not end up in the
  // value. "sidx=no" comes before the wanted line to catch a match by prefix, and "sid=second"
  // comes after it to show that the first match wins.
  HttpHeaders r;
  r.Add("Set-Cookie", "other=x; Path=/");
  r.Add("set-cookie", "sidx=no");
  r.Add("Set-Cookie", "sid=abc123; HttpOnly; Path=/");
  r.Add("Set-Cookie", "sid=second");
  EXPECT_EQ(SetCookieValue(r, "sid"), "abc123");
  EXPECT_EQ(SetCookieValue(r, "none"), std::nullopt);
  // Set replaces the four lines added above, although the name is written in another case.
  r.Set("set-cookie", "only=1");
  EXPECT_EQ(r.Values("Set-Cookie"), std::vector<std::string>{"only=1"});
}

// The handler echoes what the server parsed, so a single string comparison covers method, path,
// query, headers, cookie and body. The first case shows both views of the query: `q=` has it as
// sent ("k=a+b"), while `k=` has the decoded parameter ("a b").
TEST(Http, RoundTrip) {
  auto srv = Start([](HttpRequest& req, HttpResponseWriter& w) {
    w.Headers().Set("Content-Type", "application/json");
    w.Headers().Add("X-Many", "1");
    w.Headers().Add("X-Many", "2");
    if (req.path == "/missing") w.WriteHeader(404);
    (void)w.Write(fmt::format("{} {} q={} k={} h={} c={} body={}", req.method, req.path, req.query,
                              req.QueryParam("k").value_or("-"), req.headers.Get("x-test"),
                              req.Cookie("sid").value_or("-"), req.body));
  });
  HttpClient client(HttpClientOptions{.timeout = 5s});
  struct Case {
    std::string method, target, body, cookie;
    int status;
    std::string want;
  } cases[] = {
      {"GET", "/api/state?k=a+b", "", "sid=s1", 200, "GET /api/state q=k=a+b k=a b h=yes c=s1 body="},
      {"POST", "/api/login", "{\"email\":\"x\"}", "", 200,
       "POST /api/login q= k=- h=yes c=- body={\"email\":\"x\"}"},
      {"POST", "/empty", "", "", 200, "POST /empty q= k=- h=yes c=- body="},
      {"GET", "/missing", "", "", 404, "GET /missing q= k=- h=yes c=- body="},
  };
  for (const auto& c : cases) {
    HttpClientRequest r;
    r.method = c.method;
    r.url = UrlOf(*srv, c.target);
    r.body = c.body;
    r.headers.Set("X-Test", "yes");
    // Leaves the header out instead of sending an empty one, so the "-" in the expected text
    // stands for a cookie that is absent.
    if (!c.cookie.empty()) r.headers.Set("Cookie", c.cookie);
    auto resp = client.Do(r);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, c.status) << c.target;
    EXPECT_EQ(resp->body, c.want);
    EXPECT_FALSE(resp->truncated);
    EXPECT_EQ(resp->headers.Get("content-type"), "application/json");
    // Repeated headers must arrive as separate values, in the order they were added.
    EXPECT_EQ(resp->headers.Values("X-Many"), (std::vector<std::string>{"1", "2"}));
  }
}

TEST(Http, RequestBodyLimit) {
  // Atomic because the handler writes them on the connection's task while the test reads them on
  // its own thread.
  std::atomic<size_t> seen{0};
  std::atomic<bool> too_large{false};
  auto srv = Start([&](HttpRequest& req, HttpResponseWriter& w) {
    seen = req.body.size();
    too_large = req.body_too_large;
    (void)w.Write("ok");
  });
  HttpClient client(HttpClientOptions{.timeout = 5s});
  // The sizes surround the default max_body of 65536: exactly that many bytes still reach the
  // handler, one more gives an empty body with the flag set. The last, 3 << 20 = 3145728 bytes, is
  // far over max_body but under the default max_drain of 16 << 20, so the server reads it to the
  // end and the answer is still 200.
  struct Case {
    size_t size;
    size_t want_seen;
    bool want_too_large;
  } cases[] = {{65536, 65536, false}, {65537, 0, true}, {3 << 20, 0, true}};
  for (const auto& c : cases) {
    auto resp = client.Post(UrlOf(*srv, "/api/login"), "application/json", std::string(c.size, 'x'));
    ASSERT_TRUE(resp) << c.size << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, 200) << c.size;
    EXPECT_EQ(resp->body, "ok");
    EXPECT_EQ(seen.load(), c.want_seen) << c.size;
    EXPECT_EQ(too_large.load(), c.want_too_large) << c.size;
  }
}

TEST(Http, DrainLimitAnswers413) {
  HttpServerOptions opt;
  // The request announces 5000000 bytes but sends 200000. That is past this drain limit and short
  // of the announced length, so a server that waited for the whole body would not answer in time.
  opt.max_drain = 100000;
  auto srv = Start([](HttpRequest&, HttpResponseWriter& w) { (void)w.Write("ran"); }, opt);
  std::string got = RawExchange(
      *srv, "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5000000\r\n\r\n" + std::string(200000, 'x'));
  // rfind with position 0 can match only at the start, so this checks that the reply begins with
  // the 413 status line.
  EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
}

TEST(Http, StreamReachesClientAtEachFlush) {
  // Fired by the reading loop below and awaited by the handler between its two parts. This makes
  // the test independent of timing: if the first part were held back until the handler returned,
  // the wait would run out and `waited` would be false.
  base::Signal first_part_seen;
  std::atomic<bool> waited{false};
  auto srv = Start([&](HttpRequest&, HttpResponseWriter& w) {
    w.Headers().Set("Content-Type", "multipart/x-mixed-replace; boundary=frame");
    (void)w.Write("part-one;");
    EXPECT_TRUE(w.Flush());
    EXPECT_TRUE(w.HeadSent());
    // The handler goes on only once the client has read the first part.
    waited = first_part_seen.Wait(5s);
    (void)w.Write("part-two;");
    (void)w.Flush();
  });
  // Uses a raw socket because the test needs to see the chunk framing itself and to react while
  // the response is still under way.
  auto c = DialTimeout(fmt::format("127.0.0.1:{}", srv->Port()), 2s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(base::WriteAll(**c, std::string_view("GET /api/screen/stream HTTP/1.1\r\nHost: h\r\n\r\n")));
  (*c)->SetReadDeadline(base::Clock::now() + 5s);
  std::string got;
  std::uint8_t buf[4096];
  // Stops at the closing zero-length chunk rather than at the end of the connection, since the
  // request does not ask for the connection to be closed.
  while (got.find("0\r\n\r\n") == std::string::npos) {
    auto n = (*c)->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<char*>(buf), *n);
    if (got.find("part-one;") != std::string::npos) first_part_seen.Fire();
  }
  EXPECT_TRUE(waited.load());
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  // "part-one;" and "part-two;" are 9 bytes long, hence the size lines "9". The match starts at
  // the blank line after the head, so it also proves that nothing precedes the first chunk and
  // that the parts were not merged into one.
  EXPECT_NE(got.find("\r\n\r\n9\r\npart-one;\r\n9\r\npart-two;\r\n0\r\n\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
}

TEST(HttpClient, BodyInParts) {
  auto srv = Start([&](HttpRequest&, HttpResponseWriter& w) {
    for (int i = 0; i < 3; ++i) {
      (void)w.Write(fmt::format("part{};", i));
      (void)w.Flush();
    }
  });
  HttpClient client(HttpClientOptions{.timeout = 10s});
  HttpClientRequest r;
  r.url = UrlOf(*srv, "/download");
  std::string parts;
  // An empty Status means success and lets the download go on; the second half of the test returns
  // an error here instead.
  r.on_body = [&](std::string_view p) -> base::Status {
    parts.append(p);
    return {};
  };
  auto resp = client.Do(r);
  ASSERT_TRUE(resp) << resp.error().Text();
  // Compares the joined text and not the single calls, because the network may cut the stream
  // differently from the server's flushes.
  EXPECT_EQ(parts, "part0;part1;part2;");
  // With a sink set, the data goes to the sink and is not collected in the response as well.
  EXPECT_TRUE(resp->body.empty());

  // A sink that fails ends the request with its error.
  r.on_body = [](std::string_view) -> base::Status { return base::Failf("disk full"); };
  auto failed = client.Do(r);
  ASSERT_FALSE(failed);
  // The sink's own error comes back with its text unchanged, so a caller can tell it from a
  // failure of the connection.
  EXPECT_EQ(failed.error().Text(), "disk full");
}

TEST(Http, RawProtocol) {
  auto srv = Start([](HttpRequest& req, HttpResponseWriter& w) {
    // Thrown before anything was sent, so the server is still free to choose the status and can
    // answer 500.
    if (req.path == "/boom") throw std::runtime_error("boom");
    // Written out as it stands, this value would start a second header line, Set-Cookie. The case
    // expects neither half in the reply: the header is dropped whole while the response itself
    // still goes out with 200.
    if (req.path == "/inject") w.Headers().Set("X-Bad", "a\r\nSet-Cookie: evil=1");
    if (req.path == "/nocontent") {
      w.WriteHeader(204);
      return;
    }
    (void)w.Write(req.path + ":" + req.body);
  });
  // `until` is empty in these cases, so an exchange ends when the server closes or after
  // RawExchange's 5 s. The expected lengths follow from the echoed text: "/a:" has 3 bytes and
  // "/head:" has 6, which HEAD must announce without sending. The X-Big value of 20000 bytes
  // exceeds the default max_header of 16 << 10 = 16384.
  struct Case {
    std::string name, send, until;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {"keep-alive serves pipelined requests in order",
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "",
       {"Content-Length: 3\r\n\r\n/a:", "/b:", "Connection: close"}},
      {"expect 100-continue gets its interim answer",
       "POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\nConnection: "
       "close\r\n\r\nbody",
       "",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", "/e:body"}},
      {"a broken request line gets 400", "NOT HTTP AT ALL\r\n\r\n", "", {"HTTP/1.1 400"}},
      {"a throwing handler gives 500", "GET /boom HTTP/1.1\r\nHost: h\r\n\r\n", "", {"HTTP/1.1 500"}},
      {"a header with a line break is not sent",
       "GET /inject HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "",
       {"HTTP/1.1 200"},
       {"evil", "X-Bad"}},
      {"204 has no body and no length",
       "GET /nocontent HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "",
       {"HTTP/1.1 204 No Content\r\n"},
       {"Content-Length", "Transfer-Encoding"}},
      {"HEAD gives the length without the body",
       "HEAD /head HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 6\r\n"},
       {"/head:"}},
      {"HTTP/1.0 closes after the answer", "GET /old HTTP/1.0\r\n\r\n", "", {"HTTP/1.0 200 OK", "/old:"}},
      {"chunked request bodies are read",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: "
       "close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "",
       {"/c:abcde"}},
      {"a head over the limit gets 431",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "",
       {"HTTP/1.1 431"}},
  };
  for (const auto& c : cases) {
    std::string got = RawExchange(*srv, c.send, c.until);
    for (const auto& w : c.want) EXPECT_NE(got.find(w), std::string::npos) << c.name << "\n" << got;
    for (const auto& a : c.absent) EXPECT_EQ(got.find(a), std::string::npos) << c.name << "\n" << got;
  }
}

// A head that leaves the host or the end of the body open to two readings must be refused before
// the handler runs. Two Host lines are refused even when they agree, and a length beside
// Transfer-Encoding is refused in either order. Several Transfer-Encoding lines count as one list,
// whose last coding has to be chunked.
TEST(Http, AmbiguousHeadsAre400) {
  std::atomic<int> calls{0};
  auto srv = Start([&](HttpRequest& req, HttpResponseWriter& w) {
    ++calls;
    (void)w.Write("served " + req.Host() + ":" + req.body);
  });
  struct Case {
    std::string name, head, body;
    bool ok;
  } cases[] = {
      {"one Host", "Host: a\r\n", "", true},
      {"two Host headers", "Host: a\r\nHost: b\r\n", "", false},
      {"two Host headers in other case", "Host: a\r\nhOsT: a\r\n", "", false},
      {"chunked", "Host: a\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n", true},
      {"codings ending in chunked",
       "Host: a\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n",
       true},
      {"a coding that is not chunked", "Host: a\r\nTransfer-Encoding: gzip\r\n", "", false},
      {"chunked not last", "Host: a\r\nTransfer-Encoding: chunked, gzip\r\n", "", false},
      {"an empty coding", "Host: a\r\nTransfer-Encoding: \r\n", "", false},
      {"gzip and a length", "Host: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n", "abc", false},
      {"a length and chunked", "Host: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n", "abc",
       false},
      {"chunked and a length", "Host: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n", "abc",
       false},
  };
  for (const auto& c : cases) {
    // The server is shared by the cases, so the count starts again for each of them.
    calls = 0;
    std::string got =
        RawExchange(*srv, "POST /x HTTP/1.1\r\n" + c.head + "Connection: close\r\n\r\n" + c.body);
    if (c.ok) {
      EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << c.name << "\n" << got;
      EXPECT_EQ(calls.load(), 1) << c.name;
    } else {
      EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << c.name << "\n" << got;
      // The status alone would not show whether the request had already been acted on; the count
      // does.
      EXPECT_EQ(calls.load(), 0) << c.name;
    }
  }
}

// Clients that send half a request head and hold the connection must not
// lock everyone else out: the server makes room by dropping the connection
// that has waited longest for its head.
TEST(Http, HalfSentHeadsDoNotLockOthersOut) {
  auto srv = Start([](HttpRequest&, HttpResponseWriter& w) { (void)w.Write("ok"); });
  std::vector<TcpConnPtr> flood;
  // 300 is chosen to exceed the default max_connections of 256. The head sent below stops inside
  // the X-Slow line, without the blank line that would end it, so none of these connections
  // becomes a request.
  for (int i = 0; i < 300; ++i) {
    auto c = DialTimeout(fmt::format("127.0.0.1:{}", srv->Port()), 5s);
    ASSERT_TRUE(c) << i << ": " << c.error().Text();
    ASSERT_TRUE(base::WriteAll(**c, std::string_view("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")));
    // Keeping the pointer holds the client's end open; a connection dropped here could close and
    // free its place on the server by itself.
    flood.push_back(*c);
  }
  // The server keeps 256 connections; to take the other 44 it dropped the
  // ones that waited longest for their heads: the first 44.
  for (int i = 0; i < 44; ++i) {
    flood[i]->SetReadDeadline(base::Clock::now() + 10s);
    std::uint8_t b[16];
    auto n = flood[i]->Read(b);
    ASSERT_FALSE(n) << i;
    // The read has to fail because the server closed the connection. A time-out would mean that it
    // was still open after 10 s.
    EXPECT_FALSE(base::Is(n.error(), base::ErrTimeout)) << i;
  }
  HttpClient client(HttpClientOptions{.timeout = 5s});
  int answered = 0;
  for (int i = 0; i < 25; ++i) {
    auto r = client.Get(UrlOf(*srv, "/"));
    EXPECT_TRUE(r) << i << ": " << r.error().Text();
    // The check above does not stop the test on failure, so `r` is tested again before it is used.
    if (r && r->status == 200 && r->body == "ok") ++answered;
  }
  EXPECT_EQ(answered, 25);
  for (auto& c : flood) (void)c->Close();
}

TEST(Http, SlowHeadIsCutOff) {
  HttpServerOptions opt;
  opt.header_timeout = 200ms;
  std::atomic<int> calls{0};
  auto srv = Start([&](HttpRequest&, HttpResponseWriter& w) { ++calls; }, opt);
  // Half a head and then nothing: the server closes without calling the
  // handler (the read ends long before the test's own 5 s limit).
  auto start = base::Clock::now();
  std::string got = RawExchange(*srv, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // The server closes without a word: no error status is sent for a head that did not arrive in
  // time.
  EXPECT_EQ(got, "");
  // RawExchange would give up by itself after 5 s and return the same empty string. Staying under
  // 4 s shows that the server's 200 ms limit ended the exchange.
  EXPECT_LT(base::Clock::now() - start, 4s);
  EXPECT_EQ(calls.load(), 0);
}

TEST(Http, ShutdownCancelsRunningRequests) {
  std::atomic<bool> saw_cancel{false};
  // Makes sure Shutdown is called while the handler is running; without it the server might stop
  // before the request had arrived, and there would be no context to cancel.
  base::Signal entered;
  auto srv = Start([&](HttpRequest& req, HttpResponseWriter& w) {
    entered.Fire();
    // True when the context was cancelled, false when the 10 s ran out.
    saw_cancel = req.ctx->Wait(10s);
    (void)w.Write("late");
  });
  // Get blocks until the response or a failure, so it needs a thread of its own while the test
  // calls Shutdown.
  std::thread client([&] {
    HttpClient c(HttpClientOptions{.timeout = 10s});
    (void)c.Get(UrlOf(*srv, "/wait"));
  });
  ASSERT_TRUE(entered.Wait(5s));
  srv->Shutdown(5s);
  // Can be read now because the handler, once cancelled, ends well within the 5 s grace, and
  // Shutdown waits for it.
  EXPECT_TRUE(saw_cancel.load());
  client.join();
  // Nothing listens any more.
  HttpClient c(HttpClientOptions{.timeout = 2s});
  auto after = c.Get(UrlOf(*srv, "/"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrTransport));
}

TEST(Http, ShutdownGivesUpOnStuckHandlerAfterGrace) {
  // Declared before the server so that they are destroyed after it: the handler holds references
  // to them and may still be running until the server's destructor returns.
  base::Signal entered, release;
  auto srv = Start([&](HttpRequest&, HttpResponseWriter& w) {
    entered.Fire();
    release.Wait(10s);  // ignores the request's context
  });
  std::atomic<bool> client_failed{false};
  std::thread client([&] {
    HttpClient c(HttpClientOptions{.timeout = 10s});
    auto r = c.Get(UrlOf(*srv, "/stuck"));
    client_failed = !r && base::Is(r.error(), ErrTransport);
  });
  ASSERT_TRUE(entered.Wait(5s));
  // The handler is still blocked when the 100 ms are over, so Shutdown has to close the connection
  // and return without it.
  srv->Shutdown(100ms);
  client.join();  // the connection was closed under the client
  EXPECT_TRUE(client_failed.load());
  // Has to come before the reset below, which waits for the handler; in the other order the reset
  // would block until the handler's own 10 s wait ran out.
  release.Fire();
  srv.reset();  // waits for the handler to return
}

TEST(HttpClient, TransportFailuresAreRecognisable) {
  // The server holds /slow until the test has its failures (or for 3 s).
  base::Signal release;
  // Counts the /slow requests whose wait ran the full 3 s, meaning that the client was not freed
  // by its own time-out or cancel. It is checked at the end, after the server is gone.
  std::atomic<int> held_to_the_end{0};
  auto srv = Start([&](HttpRequest& req, HttpResponseWriter& w) {
    if (req.path == "/slow") {
      if (!release.Wait(3s)) ++held_to_the_end;
      return;
    }
    (void)w.Write(std::string(100000, 'b'));
  });

  // A port nobody listens on (found after the server took its own, which
  // could otherwise be this very port).
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  // Remembered before the listener is closed; afterwards a connection to this port should be
  // refused.
  std::uint16_t dead = (*ln)->Port();
  (*ln)->Close();
  ln->reset();

  HttpClient quick(HttpClientOptions{.timeout = 300ms});
  auto refused = quick.Get(fmt::format("http://127.0.0.1:{}/", dead));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrTransport)) << refused.error().Text();

  // A name that never resolves (a failed or a timed-out lookup, depending on
  // the resolver): a transport failure either way.
  auto unknown = quick.Get("http://vantrel-test.invalid/");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrTransport)) << unknown.error().Text();

  auto slow = quick.Get(UrlOf(*srv, "/slow"));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), ErrTransport)) << slow.error().Text();
  // The error matches both kinds: callers can treat it as a transport failure in general or pick
  // out the time-out.
  EXPECT_TRUE(base::Is(slow.error(), base::ErrTimeout)) << slow.error().Text();

  // A scheme the client does not speak is reported as a transport failure too, not as a separate
  // kind.
  auto bad = quick.Get("ftp://127.0.0.1/");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrTransport));

  // Cancelling the caller's context ends the request.
  HttpClient patient(HttpClientOptions{.timeout = 10s});
  HttpClientRequest r;
  r.url = UrlOf(*srv, "/slow");
  r.ctx = base::Context::WithCancel(base::Context::Background());
  // Fires after 200 ms, far below this client's 10 s time-out, so the cancel is what ends the
  // request. The lambda keeps its own copy of the context pointer.
  base::Timer cancel(200ms, [ctx = r.ctx] { ctx->Cancel(); });
  auto canceled = patient.Do(r);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), ErrTransport));
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled)) << canceled.error().Text();
  release.Fire();
  // The time-out and the cancel ended their requests while the server still
  // held them, not once it answered.
  srv.reset();
  // Resetting the server waited for its handlers, so the count can no longer change.
  EXPECT_EQ(held_to_the_end.load(), 0);
}

#if !defined(_WIN32)  // the Windows client looks names up inside WinHTTP
// A name lookup that never answers ends with the request's time-out or
// the caller's cancel, as any other step does; the lookup is left to its
// resolver worker.
TEST(HttpClient, HangingLookupEndsWithTheRequest) {
  // Shared with the lookup function instead of captured by reference, because a resolver worker
  // may still be inside that function when the test returns.
  auto release = std::make_shared<base::Signal>();
  // Replaces the client's name lookup with one that blocks until released. The previous function
  // is kept and put back at the end so that later tests resolve names normally.
  auto prev = SetLookupForTesting([release](const std::string&, std::uint16_t port) {
    release->Wait();
    return os::Resolve("127.0.0.1", port, false, true);
  });
  struct Case {
    const char* name;
    base::ContextPtr ctx;
    const base::Error* want;
  } cases[] = {
      {"time-out", nullptr, &base::ErrTimeout},
      {"cancel", base::Context::WithCancel(base::Context::Background()), &base::ErrCanceled},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case leaves one way out: the time-out case has 200 ms and no context, while the cancel
    // case gets 10 s, so its cancel after 100 ms comes first.
    HttpClient client(HttpClientOptions{.timeout = c.ctx ? 10s : 200ms});
    HttpClientRequest r;
    r.url = "http://lookup-hangs.test/";
    r.ctx = c.ctx;
    // The timer is set in both cases and does nothing in the time-out case, where the context is
    // null.
    base::Timer cancel(100ms, [ctx = c.ctx] {
      if (ctx) ctx->Cancel();
    });
    auto start = base::Clock::now();
    auto got = client.Do(r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrTransport)) << got.error().Text();
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().Text();
    // The message must name the step that was hanging, so that a slow resolver can be told from a
    // slow server.
    EXPECT_NE(got.error().Text().find("lookup"), std::string::npos) << got.error().Text();
    EXPECT_LT(base::Clock::now() - start, 5s);
  }
  // Frees the workers still blocked in the replaced lookup; their wait has no time limit, so they
  // would otherwise stay stuck.
  release->Fire();
  SetLookupForTesting(prev);
}
#endif

TEST(HttpClient, BodyLimit) {
  auto srv = Start([](HttpRequest& req, HttpResponseWriter& w) {
    std::string big(100000, 'b');
    // The early flush makes this a chunked response without a Content-Length, so the client cannot
    // know the size in advance and must count as it reads. The other path sends the same 100000
    // bytes with their length.
    if (req.path == "/chunked") {
      (void)w.Write(big.substr(0, 50000));
      (void)w.Flush();
      (void)w.Write(big.substr(50000));
      return;
    }
    (void)w.Write(big);
  });
  for (std::string path : {"/whole", "/chunked"}) {
    HttpClient limited(HttpClientOptions{.timeout = 5s, .max_body = 1000});
    auto r = limited.Get(UrlOf(*srv, path));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, std::string(1000, 'b')) << path;
    // Going over the client's limit is not an error: the request succeeds with the first 1000
    // bytes, and this flag is the sign that more followed.
    EXPECT_TRUE(r->truncated) << path;
    // The limit equals the body's size exactly, which must not count as truncated.
    HttpClient exact(HttpClientOptions{.timeout = 5s, .max_body = 100000});
    auto e = exact.Get(UrlOf(*srv, path));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->body.size(), 100000u) << path;
    EXPECT_FALSE(e->truncated) << path;
  }
}

}  // namespace
}  // namespace vantrel::net
