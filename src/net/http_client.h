// A small HTTP client: one request, one answer, with a whole-request
// time-out and a limit on the answer's body. Beast and OpenSSL on Linux
// (http and https), WinHTTP on Windows (system proxy and certificates).
//
// Failures to send the request or to receive the answer (name lookup,
// connection, TLS, time-out, a broken answer) carry the identity of
// ErrTransport; a time-out also wraps base::ErrTimeout. An answer with any
// status, 500 included, is a success of the transport. Redirects are not
// followed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_headers.h"

namespace vantrel::net {

// The request or its answer did not make it across.
extern const base::Error ErrTransport;

struct HttpClientOptions {
  // Whole request: connecting, sending, waiting and reading the body.
  base::Duration timeout = std::chrono::seconds(30);
  // The body is read up to this many bytes; the rest is not read.
  size_t max_body = 8 << 20;
};

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  HttpHeaders headers;
  std::string body;  // sent with Content-Length when non-empty or method is POST/PUT
  // Optional: ends the request early (counts as a transport failure that
  // wraps base::ErrCanceled).
  base::ContextPtr ctx;
  // Optional: receives the body in parts instead of HttpClientResponse::body
  // (the limit still applies). An error returned here ends the request
  // with that error.
  std::function<base::Status(std::string_view part)> on_body;
};

struct HttpClientResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;        // at most max_body bytes
  bool truncated = false;  // the answer had more than max_body bytes
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {}) : opt_(options) {}
  base::Result<HttpClientResponse> Do(const HttpClientRequest& req) const;
  base::Result<HttpClientResponse> Get(std::string url, HttpHeaders headers = {}) const;
  base::Result<HttpClientResponse> Post(std::string url, std::string content_type, std::string body,
                                        HttpHeaders headers = {}) const;
  const HttpClientOptions& Options() const { return opt_; }

 private:
  HttpClientOptions opt_;
};

}  // namespace vantrel::net
