#include "net/testing/testtls.h"

#include <atomic>
#include <istream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace vantrel::net::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TlsFileServer::Impl {
  asio::io_context ioc;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread thread;
  std::mutex mu;
  std::map<std::string, std::string> answers;
  std::atomic<int> requests{0};

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
      if (ec) return;
      auto s = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), ssl);
      s->async_handshake(asio::ssl::stream_base::server, [this, s](boost::system::error_code ec2) {
        if (ec2) return;
        auto buf = std::make_shared<asio::streambuf>();
        asio::async_read_until(*s, *buf, "\r\n\r\n", [this, s, buf](boost::system::error_code ec3, size_t) {
          if (ec3) return;
          ++requests;
          std::istream in(buf.get());
          std::string method, path;
          in >> method >> path;
          auto answer = std::make_shared<std::string>("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
          {
            std::lock_guard lk(mu);
            if (auto it = answers.find(path); it != answers.end()) *answer = it->second;
          }
          asio::async_write(*s, asio::buffer(*answer), [s, answer](boost::system::error_code, size_t) {
            s->async_shutdown([s](boost::system::error_code) {});
          });
        });
      });
      accept();
    });
  }
};

TlsFileServer::TlsFileServer(const Cert& cert) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.ssl.use_certificate_chain(asio::buffer(cert.cert_pem));
  m.ssl.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  m.acceptor.open(tcp::v4());
  m.acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  m.acceptor.listen();
  m.port = m.acceptor.local_endpoint().port();
  m.accept();
  m.thread = std::thread([&m] { m.ioc.run(); });
}

TlsFileServer::~TlsFileServer() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t TlsFileServer::Port() const { return impl_->port; }

std::string TlsFileServer::URL(const std::string& path) const {
  return fmt::format("https://localhost:{}{}", impl_->port, path);
}

void TlsFileServer::Set(const std::string& path, std::string rawAnswer) {
  std::lock_guard lk(impl_->mu);
  impl_->answers[path] = std::move(rawAnswer);
}

void TlsFileServer::File(const std::string& path, const std::string& body) {
  Set(path,
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body));
}

int TlsFileServer::Requests() const { return impl_->requests.load(); }

}  // namespace vantrel::net::testing
