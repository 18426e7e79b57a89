// The WebSocket client on Boost.Beast, over TCP or TLS (OpenSSL).
//
// Each connection has an io_context and a thread of its own; every Beast
// call is made on that thread, so the stream is never touched from two
// threads. Blocking calls post the operation there and wait for its
// completion. Beast lets one read, one write and one close be pending at a
// time, which is what the one-reader/one-writer use of a link needs.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/log.h"
#include "net/websocket.h"

namespace vantrel::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// How long a close waits for the peer's answer before the socket is shut.
constexpr base::Duration kCloseGrace = 1s;
constexpr size_t kMessageChunk = 16 * 1024;

// The io_context of one connection and its thread.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(ioc_)) {
    th_ = std::thread([this] {
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (const std::exception& e) {
          base::Logf("websocket: {}", e.what());
        }
      }
    });
  }
  ~Loop() { Stop(); }
  void Stop() {
    if (!th_.joinable()) return;
    work_.reset();
    ioc_.stop();
    th_.join();
  }
  asio::io_context& ioc() { return ioc_; }

 private:
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread th_;
};

// The result of one operation, handed from the loop thread to the caller.
struct Op {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool interrupted = false;
  error_code ec;
  size_t n = 0;
  bool text = false;
  bool message_done = false;
  std::vector<std::uint8_t> buf;  // for reads that may be abandoned

  void Finish(error_code e, size_t count) {
    std::lock_guard lk(mu);
    ec = e;
    n = count;
    done = true;
    cv.notify_all();
  }
  void Interrupt() {
    std::lock_guard lk(mu);
    interrupted = true;
    cv.notify_all();
  }
  // True when the operation finished; false when interrupted first.
  bool Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done || interrupted; });
    return done;
  }
};

std::string Describe(const error_code& ec) { return ec.message(); }

template <class Next>
class BeastWs final : public WebSocket {
 public:
  static constexpr bool kTls = !std::is_same_v<Next, beast::tcp_stream>;

  BeastWs(std::unique_ptr<Loop> loop, std::unique_ptr<ssl::context> sslctx)
      : loop_(std::move(loop)), ssl_(std::move(sslctx)), ws_(MakeStream()), grace_(loop_->ioc()) {}

  ~BeastWs() override {
    (void)StartClose(kWsNormal, "");
    closed_sig_.Wait(kCloseGrace + 1s);
    loop_->Stop();
  }

  // Connects, runs TLS and the upgrade. Runs on the caller's thread and
  // waits; ctx ends the attempt by closing the socket.
  base::Status Connect(const base::ContextPtr& ctx, const WsTarget& t) {
    auto op = std::make_shared<Op>();
    auto upgrade = std::make_shared<websocket::response_type>();
    asio::co_spawn(loop_->ioc(), DoConnect(t, upgrade), [op](std::exception_ptr e, error_code ec) {
      if (e && !ec) ec = asio::error::fault;
      op->Finish(ec, 0);
    });
    auto reg = ctx ? ctx->OnDone([op] { op->Interrupt(); }) : base::Context::Registration();
    if (!op->Wait()) {
      // Cancelled: shut the socket and wait for the attempt to end.
      asio::post(loop_->ioc(), [this] { HardClose(); });
      std::unique_lock lk(op->mu);
      op->cv.wait(lk, [&] { return op->done; });
      return base::Fail(ctx->Err().error());
    }
    if (op->ec) {
      if (op->ec == websocket::error::upgrade_declined) {
        std::string body = upgrade->body();
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        if (body.size() > 200) body.resize(200);
        std::string status = fmt::format("{} {}", upgrade->result_int(), std::string_view(upgrade->reason()));
        if (!body.empty()) return base::Failf("HTTP {}: {}", status, body);
        return base::Failf("HTTP {}", status);
      }
      return base::Failf("{}", Describe(op->ec));
    }
    return {};
  }

  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    if (buf.empty()) return 0;
    std::lock_guard rl(read_mu_);
    for (;;) {
      if (closed_) return base::Fail(base::ErrClosed);
      if (read_err_) return base::Fail(*read_err_);
      auto op = std::make_shared<Op>();
      asio::post(loop_->ioc(), [this, op, buf] {
        ws_.async_read_some(asio::buffer(buf.data(), buf.size()), [this, op](error_code ec, size_t n) {
          NoteRead(*op, ec);
          op->Finish(ec, n);
        });
      });
      op->Wait();
      if (op->ec) return base::Fail(ReadError(op->ec));
      if (op->text) {
        read_err_ = base::Error("websocket: unexpected text message");
        (void)StartClose(kWsUnsupportedData, "binary messages only");
        return base::Fail(*read_err_);
      }
      if (op->n > 0) return op->n;
    }
  }

  base::Result<WsMessage> ReadMessage(const base::ContextPtr& ctx, size_t limit) override {
    std::lock_guard rl(read_mu_);
    WsMessage m;
    // The operation in flight, for the context to interrupt.
    struct Current {
      std::mutex mu;
      std::shared_ptr<Op> op;
      bool done = false;
    };
    auto cur = std::make_shared<Current>();
    base::Context::Registration reg;
    if (ctx) {
      reg = ctx->OnDone([cur] {
        std::lock_guard lk(cur->mu);
        cur->done = true;
        if (cur->op) cur->op->Interrupt();
      });
    }
    for (;;) {
      if (closed_) return base::Fail(base::ErrClosed);
      if (read_err_) return base::Fail(*read_err_);
      auto op = std::make_shared<Op>();
      op->buf.resize(std::min(kMessageChunk, limit + 1 - std::min(limit, m.data.size())));
      {
        std::lock_guard lk(cur->mu);
        cur->op = op;
        if (cur->done) op->interrupted = true;
      }
      asio::post(loop_->ioc(), [this, op] {
        ws_.async_read_some(asio::buffer(op->buf), [this, op](error_code ec, size_t n) {
          NoteRead(*op, ec);
          op->Finish(ec, n);
        });
      });
      if (!op->Wait()) {
        // The read stays pending on its own buffer; the stream can only be
        // closed from here on.
        read_err_ = base::Errorf("websocket: read abandoned: {}", ctx->Err().error());
        reg.Reset();
        return base::Fail(ctx->Err().error());
      }
      if (op->ec) return base::Fail(ReadError(op->ec));
      m.type = op->text ? WsType::kText : WsType::kBinary;
      m.data.insert(m.data.end(), op->buf.begin(), op->buf.begin() + static_cast<std::ptrdiff_t>(op->n));
      if (m.data.size() > limit) {
        read_err_ = base::Error(ErrWsMessageTooBig);
        return base::Fail(*read_err_);
      }
      if (op->message_done) {
        reg.Reset();
        return m;
      }
    }
  }

  base::Result<size_t> Write(base::ByteSpan buf) override {
    if (auto st = WriteMessage(WsType::kBinary, buf); !st) return base::Fail(st.error());
    return buf.size();
  }

  base::Status WriteMessage(WsType type, base::ByteSpan data) override {
    std::lock_guard wl(write_mu_);
    if (closed_) return base::Fail(base::ErrClosed);
    if (write_err_) return base::Fail(*write_err_);
    auto op = std::make_shared<Op>();
    asio::post(loop_->ioc(), [this, op, data, type] {
      ws_.binary(type == WsType::kBinary);
      ws_.async_write(asio::buffer(data.data(), data.size()),
                      [op](error_code ec, size_t n) { op->Finish(ec, n); });
    });
    op->Wait();
    if (op->ec) {
      if (closed_) return base::Fail(base::ErrClosed);
      write_err_ = base::Errorf("websocket: write: {}", Describe(op->ec));
      return base::Fail(*write_err_);
    }
    return {};
  }

  base::Status Close() override { return StartClose(kWsNormal, ""); }

  base::Status CloseWith(std::uint16_t code, std::string_view reason) override {
    auto st = StartClose(code, reason);
    // The caller wants the peer told: wait (a short while) until it was.
    closed_sig_.Wait(kCloseGrace + 500ms);
    return st;
  }

  std::optional<std::pair<std::uint16_t, std::string>> PeerClose() const override {
    std::lock_guard lk(peer_mu_);
    return peer_close_;
  }

 private:
  websocket::stream<Next> MakeStream() {
    if constexpr (kTls) {
      return websocket::stream<Next>(loop_->ioc(), *ssl_);
    } else {
      return websocket::stream<Next>(loop_->ioc());
    }
  }

  asio::awaitable<error_code> DoConnect(WsTarget t, std::shared_ptr<websocket::response_type> upgrade) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    tcp::resolver res(loop_->ioc());
    auto [rec, eps] = co_await res.async_resolve(t.host, std::to_string(t.port), tuple);
    if (rec) co_return rec;
    if (closed_) co_return asio::error::operation_aborted;
    auto& low = beast::get_lowest_layer(ws_);
    auto [cec, ep] = co_await low.async_connect(eps, tuple);
    if (cec) co_return cec;
    error_code ignore;
    low.socket().set_option(tcp::no_delay(true), ignore);
    if constexpr (kTls) {
      auto& tls = ws_.next_layer();
      error_code aec;
      asio::ip::make_address(t.host, aec);
      if (aec && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
        co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      }
      tls.set_verify_callback(ssl::host_name_verification(t.host));
      auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, tuple);
      if (hec) co_return hec;
    }
    websocket::stream_base::timeout to{};
    to.handshake_timeout = websocket::stream_base::none();
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_.set_option(to);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::user_agent, "vantrel"); }));
    // Reads go by parts, so no message is too big for the stream; whole
    // messages are bounded by ReadMessage's limit instead.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    auto [wec] = co_await ws_.async_handshake(*upgrade, t.host_header, t.target, tuple);
    co_return wec;
  }

  // Runs on the loop thread when a read completes.
  void NoteRead(Op& op, const error_code& ec) {
    op.text = ws_.got_text();
    op.message_done = ws_.is_message_done();
    if (ec == websocket::error::closed) {
      std::lock_guard lk(peer_mu_);
      peer_close_ = std::pair<std::uint16_t, std::string>(static_cast<std::uint16_t>(ws_.reason().code),
                                                          std::string(ws_.reason().reason.c_str()));
    }
  }

  base::Error ReadError(const error_code& ec) {
    if (closed_) return base::ErrClosed;
    base::Error e = base::ErrEOF;
    if (ec == websocket::error::closed) {
      e = base::ErrEOF;
    } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      e = base::Errorf("websocket: read: connection ended without a close ({})", base::ErrUnexpectedEOF);
    } else {
      e = base::Errorf("websocket: read: {}", Describe(ec));
    }
    read_err_ = e;
    return e;
  }

  // Starts the close: a close frame, then the socket is shut when the peer
  // answered or the grace time passed. Blocked reads and writes end then.
  base::Status StartClose(std::uint16_t code, std::string_view reason) {
    if (close_started_.exchange(true)) return base::Fail(base::ErrClosed);
    closed_ = true;
    std::string r(reason.substr(0, 123));
    asio::post(loop_->ioc(), [this, code, r] {
      grace_.expires_after(kCloseGrace);
      grace_.async_wait([this](error_code ec) {
        if (!ec) HardClose();
      });
      if (!ws_.is_open()) {
        HardClose();
        return;
      }
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), r),
                      [this](error_code) { HardClose(); });
    });
    return {};
  }

  void HardClose() {
    error_code ec;
    grace_.cancel();
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    closed_sig_.Fire();
  }

  std::unique_ptr<Loop> loop_;
  std::unique_ptr<ssl::context> ssl_;
  websocket::stream<Next> ws_;
  asio::steady_timer grace_;
  std::mutex read_mu_, write_mu_;
  std::optional<base::Error> read_err_, write_err_;  // guarded by read_mu_ / write_mu_
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_started_{false};
  base::Signal closed_sig_;
  mutable std::mutex peer_mu_;
  std::optional<std::pair<std::uint16_t, std::string>> peer_close_;
};

template <class Next>
base::Result<WebSocketPtr> DialWith(const base::ContextPtr& ctx, std::string_view url, const WsTarget& t,
                                    std::unique_ptr<ssl::context> sslctx) {
  auto ws = std::make_shared<BeastWs<Next>>(std::make_unique<Loop>(), std::move(sslctx));
  if (auto st = ws->Connect(ctx, t); !st) return base::Failf("websocket: dial {}: {}", url, st.error());
  return WebSocketPtr(ws);
}

}  // namespace

base::Result<WebSocketPtr> DialWebSocket(const base::ContextPtr& ctx, std::string_view url,
                                         const WsDialOptions& opts) {
  auto t = ParseWsURL(url);
  if (!t) return base::Fail(t.error());
  if (ctx) {
    if (auto e = ctx->Err(); !e) return base::Failf("websocket: dial {}: {}", url, e.error());
  }
  try {
    if (!t->tls) return DialWith<beast::tcp_stream>(ctx, url, *t, nullptr);
    auto sslctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    sslctx->set_default_verify_paths(ec);
    if (!opts.ca_file.empty()) {
      sslctx->load_verify_file(opts.ca_file, ec);
      if (ec) return base::Failf("websocket: ca file {}: {}", opts.ca_file, ec.message());
    }
    sslctx->set_verify_mode(ssl::verify_peer);
    return DialWith<beast::ssl_stream<beast::tcp_stream>>(ctx, url, *t, std::move(sslctx));
  } catch (const std::exception& e) {
    return base::Failf("websocket: dial {}: {}", url, e.what());
  }
}

}  // namespace vantrel::net
