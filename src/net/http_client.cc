/*
 * Holds the parts of the client that do not depend on a platform: building transport errors,
 * checking headers, collecting a body under its limit, and the shorthands for common requests.
 * Get() and Post() only fill in a request and pass it to Do(), so they share its rules and
 * failures.
 */
#include "net/http_client.h"

#include "net/http_client_common.h"

namespace vantrel::net {

const base::Error ErrTransport = base::Error::Sentinel("http: transport failure");

base::Error TransportError(const HttpClientRequest& req, std::string_view stage, const base::Error& cause) {
  return base::Errorf("http: {} {}: {}: {}", req.method, req.url, stage, cause).As(ErrTransport);
}

// A name may hold bytes 0x21 to 0x7e except the colon, so "Content Type" is refused for its space.
// An empty value passes, an empty name does not.
bool ValidHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

bool NeedsLength(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// With a limit of 10 and 8 bytes taken, a part of 5 is cut to 2, truncated is set and the result
// is false. A part of exactly 2 still gives true, so a body that just fits is not marked
// truncated.
base::Result<bool> BodySink::Take(std::string_view part) {
  if (part.empty()) return true;
  size_t room = limit_ > total_ ? limit_ - total_ : 0;
  bool over = part.size() > room;
  if (over) {
    part = part.substr(0, room);
    resp_.truncated = true;
  }
  total_ += part.size();
  if (!part.empty()) {
    if (on_body_) {
      auto st = on_body_(part);
      if (!st) return base::Fail(st.error());
    } else {
      resp_.body.append(part);
    }
  }
  return !over;
}

base::Result<HttpClientResponse> HttpClient::Get(std::string url, HttpHeaders headers) const {
  HttpClientRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return Do(r);
}

base::Result<HttpClientResponse> HttpClient::Post(std::string url, std::string content_type, std::string body,
                                                  HttpHeaders headers) const {
  HttpClientRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  // Set after the caller's headers are moved in, so that the argument wins over a Content-Type
  // among them.
  r.headers.Set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return Do(r);
}

}  // namespace vantrel::net
