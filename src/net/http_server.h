// A small HTTP/1.1 server for the loopback page and API and for the
// development servers. Each connection has a task of its own and the
// handler runs on it, so a handler may block (call the portal, wait for a
// picture); many requests run at the same time on different connections.
//
// Limits: request bodies up to `max_body` bytes (a longer body is read and
// dropped, and the handler sees an empty body with body_too_large set), a
// time-out for the request head, and a write time-out. A response is sent
// whole with Content-Length unless the handler calls Flush, which turns it
// into a stream (chunked) whose parts reach the client at every Flush.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_headers.h"
#include "net/tcp.h"

namespace vantrel::net {

struct HttpRequest {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // the request target as sent: "/api/x?y=1"
  std::string path;    // the target up to "?", not decoded
  std::string query;   // the target after "?", not decoded ("" without one)
  HttpHeaders headers;
  // The body, at most the server's max_body bytes; empty when it was longer
  // (then body_too_large is set).
  std::string body;
  bool body_too_large = false;
  std::string remote_addr;
  // Done when the server shuts down or a write to the client fails; a
  // handler that streams or waits should watch it.
  base::ContextPtr ctx;

  // The Host header ("" when missing).
  std::string Host() const { return headers.Get("Host"); }
  // The first value of a query parameter, decoded.
  std::optional<std::string> QueryParam(std::string_view key) const;
  std::optional<std::string> Cookie(std::string_view name) const;
};

class HttpResponseWriter {
 public:
  virtual ~HttpResponseWriter();
  // The headers to send; changes after the head went out have no effect.
  virtual HttpHeaders& Headers() = 0;
  // Sets the status (default 200); only the first call counts, and none
  // after the head went out.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body. Before the first Flush the body is kept and sent
  // whole when the handler returns.
  virtual base::Status Write(std::string_view data) = 0;
  // Sends the head (if not yet sent) and everything written so far; from
  // then on the response is a stream. Fails once the client is gone.
  virtual base::Status Flush() = 0;
  // Whether the head has gone out.
  virtual bool HeadSent() const = 0;
};

using HttpHandler = std::function<void(HttpRequest& req, HttpResponseWriter& w)>;

struct HttpServerOptions {
  // Longest request body handed to the handler.
  size_t max_body = 65536;
  // A longer body is read and dropped up to this many bytes; past it the
  // server answers 413 and closes the connection.
  size_t max_drain = 16 << 20;
  // Longest request head (request line and headers).
  size_t max_header = 16 << 10;
  // Time for a request head to arrive, counted from the connection or from
  // the end of the previous response (the keep-alive idle time).
  base::Duration header_timeout = std::chrono::seconds(10);
  // Time for a request body to arrive.
  base::Duration body_timeout = std::chrono::seconds(30);
  // Time one write to the client may take.
  base::Duration write_timeout = std::chrono::seconds(30);
  // Connections served at once; more are closed at once.
  size_t max_connections = 256;
};

class HttpServer {
 public:
  // Listens on "host:port" (port 0: any free port) and serves.
  static base::Result<std::unique_ptr<HttpServer>> Listen(std::string_view hostport, HttpHandler handler,
                                                          HttpServerOptions options = {});
  // Serves on a listener the caller made.
  static base::Result<std::unique_ptr<HttpServer>> Serve(std::unique_ptr<TcpListener> listener,
                                                         HttpHandler handler, HttpServerOptions options = {});

  virtual ~HttpServer();
  // The bound address ("127.0.0.1:49731") and port.
  virtual std::string Addr() const = 0;
  virtual std::uint16_t Port() const = 0;
  // Stops accepting, closes idle connections, cancels the contexts of the
  // running requests and waits up to `grace` for them to finish; then closes
  // every connection that is left and returns. Later calls do nothing.
  virtual void Shutdown(base::Duration grace) = 0;
  // The destructor shuts down with no grace and waits for handlers that are
  // still running to return.
};

// The reason phrase of a status code ("Not Found").
std::string_view StatusText(int status);

}  // namespace vantrel::net
