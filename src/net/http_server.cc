#include "net/http_server.h"

#include "net/http_url.h"

namespace vantrel::net {

HttpResponseWriter::~HttpResponseWriter() = default;
HttpServer::~HttpServer() = default;

std::optional<std::string> HttpRequest::QueryParam(std::string_view key) const { return QueryValue(query, key); }
std::optional<std::string> HttpRequest::Cookie(std::string_view name) const { return CookieValue(headers, name); }

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string_view, HttpHandler, HttpServerOptions) {
  return base::Failf("http: server not implemented yet");
}
base::Result<std::unique_ptr<HttpServer>> HttpServer::Serve(std::unique_ptr<TcpListener>, HttpHandler,
                                                            HttpServerOptions) {
  return base::Failf("http: server not implemented yet");
}

std::string_view StatusText(int) { return ""; }

}  // namespace vantrel::net
