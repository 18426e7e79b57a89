// Raw bytes from a client, as the loopback server reads them: every input
// is one connection that sends the bytes, ends its writing side and reads
// until the server closes.
#include <cstdint>
#include <memory>

#include "net/http_server.h"
#include "net/tcp.h"

namespace {

using namespace vantrel;

net::HttpServer& Server() {
  static std::unique_ptr<net::HttpServer> srv = [] {
    net::HttpServerOptions opt;
    opt.header_timeout = std::chrono::seconds(2);
    opt.body_timeout = std::chrono::seconds(2);
    opt.max_drain = 1 << 20;
    auto s = net::HttpServer::Listen(
        "127.0.0.1:0",
        [](net::HttpRequest& req, net::HttpResponseWriter& w) {
          w.Headers().Set("X-Path", req.path);
          if (!req.query.empty()) (void)w.Write(req.QueryParam("k").value_or(""));
          (void)w.Write(req.Cookie("vt").value_or(""));
          if (req.path == "/stream") (void)w.Flush();
          (void)w.Write(req.body);
        },
        opt);
    if (!s) std::abort();
    return std::move(*s);
  }();
  return *srv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  auto& srv = Server();
  auto c = net::DialTimeout(fmt::format("127.0.0.1:{}", srv.Port()), std::chrono::seconds(2));
  if (!c) return 0;
  (void)base::WriteAll(**c, base::ByteSpan(data, size));
  (void)(*c)->CloseWrite();
  (*c)->SetReadDeadline(base::Clock::now() + std::chrono::seconds(5));
  std::uint8_t buf[4096];
  while ((*c)->Read(buf)) {
  }
  (void)(*c)->Close();
  return 0;
}
