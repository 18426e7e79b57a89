// The Linux client's https: a TLS server on 127.0.0.1 with a certificate
// made here for "localhost". The client trusts it only when it is named in
// SSL_CERT_FILE (OpenSSL's default trust store for this process), and then
// only for the name it was made for.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "net/http_client.h"
#include "net/http_server.h"
#include "net/testcert.h"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using testing::Cert;
using testing::MakeCert;

// Serves one "200 hello" per connection over TLS until stopped.
class TlsServer {
 public:
  explicit TlsServer(const Cert& c) : ssl_(asio::ssl::context::tls_server) {
    ssl_.use_certificate_chain(asio::buffer(c.cert_pem));
    ssl_.use_private_key(asio::buffer(c.key_pem), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TlsServer() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return port_; }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
      if (ec) return;
      auto s = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), ssl_);
      s->async_handshake(asio::ssl::stream_base::server, [s](boost::system::error_code ec2) {
        if (ec2) return;
        auto buf = std::make_shared<asio::streambuf>();
        asio::async_read_until(*s, *buf, "\r\n\r\n", [s, buf](boost::system::error_code ec3, size_t) {
          if (ec3) return;
          static const std::string answer =
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
          asio::async_write(*s, asio::buffer(answer), [s](boost::system::error_code, size_t) {
            s->async_shutdown([s](boost::system::error_code) {});
          });
        });
      });
      Accept();
    });
  }

  asio::io_context ioc_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HttpTls, CertificatesAreChecked) {
  Cert cert = MakeCert();
  TlsServer srv(cert);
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
