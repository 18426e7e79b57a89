#include "net/testing/websocket_testserver.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/file.h"
#include "net/testing/testcert.h"

#if VANTREL_HAVE_OPENSSL

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#endif

namespace vantrel::net::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The TCP socket under a session. The handler's thread reads, writes and,
// when a close completes, closes it (Beast's teardown, below); Stop's thread
// may shut it down meanwhile to end a blocked call. Shutting down and
// closing take a lock, so the two never meet; reads and writes do not (a
// blocked read must stay endable), and they only ever run on the handler's
// thread, which is also the only one that closes.
class AbortableSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit AbortableSocket(tcp::socket s) : s_(std::move(s)) {}

  executor_type get_executor() { return s_.get_executor(); }
  lowest_layer_type& lowest_layer() { return s_.lowest_layer(); }

  template <class Buffers>
  size_t read_some(const Buffers& b, error_code& ec) {
    return s_.read_some(b, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    return s_.read_some(b);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, error_code& ec) {
    return s_.write_some(b, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    return s_.write_some(b);
  }

  // Ends blocked calls from any thread.
  void Abort() {
    std::lock_guard lk(mu_);
    error_code ec;
    if (s_.is_open()) s_.shutdown(tcp::socket::shutdown_both, ec);
  }
  void ShutdownSend(error_code& ec) {
    std::lock_guard lk(mu_);
    s_.shutdown(tcp::socket::shutdown_send, ec);
  }
  void Close(error_code& ec) {
    std::lock_guard lk(mu_);
    s_.close(ec);
  }

  // Beast's teardown of a plain socket, with the shutdown and the close
  // under the lock.
  friend void teardown(beast::role_type role, AbortableSocket& s, error_code& ec) {
    if (role == beast::role_type::server) s.ShutdownSend(ec);
    if (ec) return;
    for (;;) {
      char buf[2048];
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) {
        if (ec != asio::error::eof) return;
        ec = {};
        break;
      }
      if (n == 0) break;
    }
    if (role == beast::role_type::client) s.ShutdownSend(ec);
    if (ec) return;
    s.Close(ec);
  }

 private:
  std::mutex mu_;
  tcp::socket s_;
};

template <class Next>
class Session final : public WsSession {
 public:
  template <class... A>
  explicit Session(A&&... a) : ws_(std::forward<A>(a)...) {}

  websocket::stream<Next>& Ws() { return ws_; }
  void SetTarget(std::string t) { target_ = std::move(t); }

  std::string Target() const override { return target_; }

  base::Status Send(WsType type, base::ByteSpan data) override {
    error_code ec;
    ws_.binary(type == WsType::kBinary);
    ws_.write(asio::buffer(data.data(), data.size()), ec);
    if (ec) return base::Failf("test server: write: {}", ec.message());
    return {};
  }

  base::Result<WsMessage> Receive() override {
    beast::flat_buffer buf;
    error_code ec;
    ws_.read(buf, ec);
    if (ec == websocket::error::closed) {
      client_close_ = std::pair<std::uint16_t, std::string>(static_cast<std::uint16_t>(ws_.reason().code),
                                                            std::string(ws_.reason().reason.c_str()));
      return base::Fail(base::ErrEOF);
    }
    if (ec) return base::Failf("test server: read: {}", ec.message());
    WsMessage m;
    m.type = ws_.got_text() ? WsType::kText : WsType::kBinary;
    auto d = buf.data();
    auto* p = static_cast<const std::uint8_t*>(d.data());
    m.data.assign(p, p + d.size());
    return m;
  }

  std::optional<std::pair<std::uint16_t, std::string>> ClientClose() const override { return client_close_; }

  base::Status CloseWith(std::uint16_t code, std::string_view reason) override {
    error_code ec;
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), std::string(reason)), ec);
    if (ec) return base::Failf("test server: close: {}", ec.message());
    return {};
  }

  // Only a shutdown, so that Stop may call it while the handler's thread
  // is blocked on the socket.
  void Abort() override { beast::get_lowest_layer(ws_).Abort(); }

 private:
  websocket::stream<Next> ws_;
  std::string target_;
  std::optional<std::pair<std::uint16_t, std::string>> client_close_;
};

#if VANTREL_HAVE_OPENSSL
// The test certificate for "localhost" and 127.0.0.1, written as PEM to `pem_path` and loaded into a
// server context.
base::Result<std::shared_ptr<asio::ssl::context>> MakeTls(const std::string& pem_path) {
  auto [cert_pem, key_pem] = MakeCert("DNS:localhost,IP:127.0.0.1");
  if (auto st = base::WriteFile(pem_path, cert_pem); !st) return base::Fail(st.error());
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  error_code ec;
  ctx->use_certificate_chain(asio::buffer(cert_pem), ec);
  if (!ec) ctx->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, ec);
  if (ec) return base::Failf("test server: tls: {}", ec.message());
  return ctx;
}
#endif

class Server final : public WsServer {
 public:
  Server(std::function<void(WsSession&)> h, WsServerOptions o)
      : handler_(std::move(h)), opts_(std::move(o)) {}
  ~Server() override { Stop(); }

  base::Status Init() {
    error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acc_.open(ep.protocol(), ec);
    if (!ec) acc_.bind(ep, ec);
    if (!ec) acc_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Failf("test server: listen: {}", ec.message());
    port_ = acc_.local_endpoint().port();
    if (opts_.tls) {
#if VANTREL_HAVE_OPENSSL
      ca_file_ = (std::filesystem::temp_directory_path() /
                  fmt::format("vantrel-wstest-{}-{}.pem", port_, std::random_device{}()))
                     .string();
      auto t = MakeTls(ca_file_);
      if (!t) return base::Fail(t.error());
      tls_ = *t;
#else
      return base::Failf("test server: no TLS on this platform");
#endif
    }
    accept_ = std::thread([this] { AcceptLoop(); });
    return {};
  }

  std::string URL() const override {
    return opts_.tls ? fmt::format("wss://localhost:{}", port_) : fmt::format("ws://127.0.0.1:{}", port_);
  }
  std::uint16_t Port() const override { return port_; }
  std::string CaFile() const override { return ca_file_; }

  void Stop() override {
    if (stopped_.exchange(true)) return;
    error_code ec;
    if (accept_.joinable()) {
      // A blocking accept does not notice a close: wake it with a connection.
      tcp::socket poke(ioc_);
      poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      accept_.join();
    }
    acc_.close(ec);
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(threads_);
      for (auto* s : live_) s->Abort();
    }
    for (auto& t : ts) t.join();
    if (!ca_file_.empty()) std::filesystem::remove(ca_file_, ec);
  }

 private:
  void AcceptLoop() {
    for (;;) {
      tcp::socket s(ioc_);
      error_code ec;
      acc_.accept(s, ec);
      if (ec || stopped_) return;
      std::lock_guard lk(mu_);
      threads_.emplace_back([this, s = std::move(s)]() mutable { Serve(std::move(s)); });
    }
  }

  template <class Next>
  void Run(Session<Next>& sess, auto& stream) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    error_code ec;
    http::read(stream, buf, req, ec);
    if (ec) return;
    if (opts_.refuse_status) {
      http::response<http::string_body> res{static_cast<http::status>(opts_.refuse_status), req.version()};
      res.body() = opts_.refuse_body;
      res.keep_alive(false);
      res.prepare_payload();
      http::write(stream, res, ec);
      return;
    }
    sess.SetTarget(std::string(req.target()));
    sess.Ws().read_message_max(0);
    sess.Ws().accept(req, ec);
    if (ec) return;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      live_.push_back(&sess);
    }
    handler_(sess);
    {
      std::lock_guard lk(mu_);
      std::erase(live_, &sess);
    }
    if (sess.Ws().is_open()) {
      sess.Ws().close(websocket::close_code::normal, ec);
      // Let the client's answer arrive so the close is clean.
      beast::flat_buffer drain;
      while (!ec) sess.Ws().read(drain, ec);
    }
  }

  void Serve(tcp::socket s) {
    try {
#if VANTREL_HAVE_OPENSSL
      if (tls_) {
        Session<asio::ssl::stream<AbortableSocket>> sess(std::move(s), *tls_);
        error_code ec;
        sess.Ws().next_layer().handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;
        Run(sess, sess.Ws().next_layer());
        return;
      }
#endif
      Session<AbortableSocket> sess(std::move(s));
      Run(sess, sess.Ws().next_layer());
    } catch (const std::exception&) {
      // A test server connection ends on any library error.
    }
  }

  std::function<void(WsSession&)> handler_;
  WsServerOptions opts_;
  asio::io_context ioc_;
  tcp::acceptor acc_{ioc_};
  std::uint16_t port_ = 0;
  std::string ca_file_;
#if VANTREL_HAVE_OPENSSL
  std::shared_ptr<asio::ssl::context> tls_;
#endif
  std::atomic<bool> stopped_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<WsSession*> live_;  // sessions in their handler, for Stop
};

}  // namespace

WsSession::~WsSession() = default;
WsServer::~WsServer() = default;

base::Result<std::unique_ptr<WsServer>> WsServer::Start(std::function<void(WsSession&)> handler,
                                                        WsServerOptions opts) {
  auto s = std::make_unique<Server>(std::move(handler), std::move(opts));
  if (auto st = s->Init(); !st) return base::Fail(st.error());
  return std::unique_ptr<WsServer>(std::move(s));
}

}  // namespace vantrel::net::testing
