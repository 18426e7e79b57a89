// Pieces both HTTP client backends share (not a public interface).
#pragma once

#include <string_view>

#include "net/http_client.h"

namespace vantrel::net {

inline constexpr char kUserAgent[] = "Vantrel";

// A transport failure of `req` at `stage` ("lookup", "connect", "tls",
// "write", "read"), with the identity of ErrTransport and `cause` wrapped.
base::Error TransportError(const HttpClientRequest& req, std::string_view stage, const base::Error& cause);

// No line breaks or NULs in a header (no header or request splitting), and a
// name made of token characters.
bool ValidHeader(std::string_view name, std::string_view value);
// Methods that always carry a Content-Length, even for an empty body.
bool NeedsLength(std::string_view method);

// Collects an answer's body up to the limit, or hands it to on_body.
class BodySink {
 public:
  BodySink(size_t limit, const std::function<base::Status(std::string_view)>& on_body,
           HttpClientResponse& resp)
      : limit_(limit), on_body_(on_body), resp_(resp) {}
  // Takes one part; false once the limit is reached (the rest is not read).
  base::Result<bool> Take(std::string_view part);

 private:
  size_t limit_;
  const std::function<base::Status(std::string_view)>& on_body_;
  HttpClientResponse& resp_;
  size_t total_ = 0;
};

}  // namespace vantrel::net
