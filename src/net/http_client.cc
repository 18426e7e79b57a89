#include "net/http_client.h"

namespace vantrel::net {

const base::Error ErrTransport = base::Error::Sentinel("http: transport failure");

base::Result<HttpClientResponse> HttpClient::Do(const HttpClientRequest&) const {
  return base::Fail(ErrTransport);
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
  r.headers.Set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return Do(r);
}

}  // namespace vantrel::net
