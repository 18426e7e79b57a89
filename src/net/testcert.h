// A certificate for tests that speak TLS to a server of their own.
#pragma once

#include <string>

namespace vantrel::net::testing {

struct Cert {
  std::string cert_pem, key_pem;
};

// A self-signed certificate (P-256, its own authority) for DNS name
// "localhost", valid from an hour ago to an hour from now.
Cert MakeCert();

}  // namespace vantrel::net::testing
