// The Linux client's https: a TLS server on 127.0.0.1 with a certificate
// made here for "localhost". The client trusts it only when it is named in
// SSL_CERT_FILE (OpenSSL's default trust store for this process), and then
// only for the name it was made for.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/http_server.h"
#include "net/testing/testcert.h"
#include "net/testing/testtls.h"

namespace vantrel::net {
namespace {

using namespace std::chrono_literals;

using testing::Cert;
using testing::MakeCert;
using testing::TlsFileServer;

TEST(HttpTls, CertificatesAreChecked) {
  Cert cert = MakeCert();
  TlsFileServer srv(cert);
  srv.File("/", "hello");
  HttpClient client(HttpClientOptions{.timeout = 5s});
  const std::string localhost = fmt::format("https://localhost:{}/", srv.Port());
  const std::string by_ip = fmt::format("https://127.0.0.1:{}/", srv.Port());

  // Not trusted: refused as a transport failure.
  auto untrusted = client.Get(localhost);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(base::Is(untrusted.error(), ErrTransport)) << untrusted.error().Text();

  auto file = std::filesystem::temp_directory_path() / fmt::format("vantrel-tls-{}.pem", srv.Port());
  std::ofstream(file) << cert.cert_pem;
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  auto trusted = client.Get(localhost);
  // Trusted, but not for this name.
  auto wrong_name = client.Get(by_ip);
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove(file);

  ASSERT_TRUE(trusted) << trusted.error().Text();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "hello");
  ASSERT_FALSE(wrong_name);
  EXPECT_TRUE(base::Is(wrong_name.error(), ErrTransport)) << wrong_name.error().Text();

  // A plain-text server behind an https address.
  auto plain_srv =
      HttpServer::Listen("127.0.0.1:0", [](HttpRequest&, HttpResponseWriter& w) { (void)w.Write("x"); });
  ASSERT_TRUE(plain_srv);
  auto plain = client.Get(fmt::format("https://localhost:{}/", (*plain_srv)->Port()));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(base::Is(plain.error(), ErrTransport));
}

}  // namespace
}  // namespace vantrel::net
