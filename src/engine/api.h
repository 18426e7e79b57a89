// The local web handler (see api.cc for the access checks).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/url.h"
#include "net/http_server.h"

namespace vantrel::engine {

class App;

using HostPort = base::HostPort;

// Splits a Host header (base::SplitHost); one that does not split is all host.
HostPort splitHost(std::string_view host);
// The host check: exactly "127.0.0.1" or "localhost", any port.
bool hostAllowed(std::string_view host);
// "vt" followed by the port of the Host header, so copies on different
// ports never share a cookie.
std::string cookieName(std::string_view host);

class ApiHandler {
 public:
  explicit ApiHandler(std::shared_ptr<App> app) : app_(std::move(app)) {}
  void operator()(net::HttpRequest& r, net::HttpResponseWriter& w) const;

 private:
  bool cookieOK(const net::HttpRequest& r) const;
  void page(net::HttpRequest& r, net::HttpResponseWriter& w) const;
  void api(net::HttpRequest& r, net::HttpResponseWriter& w) const;
  void history(net::HttpResponseWriter& w) const;
  void screenStream(net::HttpRequest& r, net::HttpResponseWriter& w) const;

  std::shared_ptr<App> app_;
};

}  // namespace vantrel::engine
