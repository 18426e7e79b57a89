// A TLS web server for tests (POSIX builds): on 127.0.0.1, one request per
// connection, each answered with the raw answer set for its path ("404 Not
// Found" when none), counting the requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/testing/testcert.h"

namespace vantrel::net::testing {

class TlsFileServer {
 public:
  explicit TlsFileServer(const Cert& cert);
  ~TlsFileServer();
  TlsFileServer(const TlsFileServer&) = delete;
  TlsFileServer& operator=(const TlsFileServer&) = delete;

  std::uint16_t Port() const;
  // "https://localhost:PORT" + path.
  std::string URL(const std::string& path) const;
  // The whole answer to a request for `path`, head and body.
  void Set(const std::string& path, std::string rawAnswer);
  // A "200 OK" answer with `body`.
  void File(const std::string& path, const std::string& body);
  int Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::net::testing
