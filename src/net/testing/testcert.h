// A certificate for tests that speak TLS to a server of their own.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::net::testing {

struct Cert {
  std::string cert_pem, key_pem;
};

// A self-signed certificate (P-256, its own authority, a random serial)
// for the names in `altNames` (a subjectAltName value), valid from an hour
// ago to a day from now. By default for "localhost" only, so that a client
// dialling 127.0.0.1 finds the name wrong.
Cert MakeCert(std::string_view altNames = "DNS:localhost");

}  // namespace vantrel::net::testing
