// The HTTP client on Linux: Beast over Asio, OpenSSL for https. Each request
// runs on an io_context of its own on the caller's thread; one timer at the
// whole-request deadline (and the caller's context) closes the socket,
// which ends whatever step is under way.
#include <cstring>
#include <optional>
#include <vector>

#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "net/http_client.h"
#include "net/http_client_common.h"
#include "net/http_url.h"
#include "net/resolver.h"

namespace vantrel::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Name lookup with the request's deadline and the caller's context, on the
// net package's resolver: the OS lookup cannot be interrupted, so one given
// up on finishes on a resolver worker (which the resolver owns and joins).
// Address literals need no lookup.
base::Result<std::vector<tcp::endpoint>> Lookup(const std::string& host, std::uint16_t port,
                                                base::TimePoint deadline, const base::ContextPtr& ctx) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};

  auto parent = ctx ? ctx : base::Context::Background();
  auto limited = base::Context::WithDeadline(parent, deadline);
  auto found = ResolveForDial(limited, host, port);
  if (!found) {
    // The caller's own context is asked first, so a canceled request is reported as canceled even
    // if the deadline has passed as well.
    if (parent->IsDone()) return base::Fail(base::ErrCanceled);
    if (limited->IsDone()) return base::Fail(base::ErrTimeout);
    return base::Fail(found.error());
  }
  std::vector<tcp::endpoint> out;
  for (const auto& a : *found) {
    tcp::endpoint ep;
    // The raw socket address is copied byte for byte into the endpoint. An entry larger than the
    // endpoint's storage is skipped, since the copy would run past its end.
    if (a.raw.size() > ep.capacity()) continue;
    std::memcpy(ep.data(), a.raw.data(), a.raw.size());
    ep.resize(a.raw.size());
    out.push_back(ep);
  }
  if (out.empty()) return base::Failf("no address for {}", host);
  return out;
}

// The state of one request, used for a single Run(). It keeps references to the options, the
// request and the URL, which must outlive it; Do() holds them for the whole call. Run() looks up
// the host and then drives Exchange(), which goes through Tls() for https or straight to Talk()
// for http. The coroutines and Abort() run on the thread inside ioc_.run(), so the flags and
// stage_ need no lock.
class Job {
 public:
  Job(const HttpClientOptions& opt, const HttpClientRequest& req, const Url& url)
      : opt_(opt), req_(req), url_(url), tls_ctx_(asio::ssl::context::tls_client) {}

  base::Result<HttpClientResponse> Run() {
    // Fixed before the lookup so that all steps share one budget: of a 30 s time-out, a 5 s lookup
    // leaves 25 s for the rest.
    const auto deadline = base::Clock::now() + opt_.timeout;
    auto endpoints = Lookup(url_.host, url_.port, deadline, req_.ctx);
    if (!endpoints) return base::Fail(TransportError(req_, "lookup", endpoints.error()));
    endpoints_ = std::move(*endpoints);
    deadline_.expires_at(deadline);
    deadline_.async_wait([this](error_code ec) {
      if (!ec) Abort(&timed_out_);
    });
    base::Context::Registration reg;
    if (req_.ctx) {
      // The context may be canceled from another thread, so the callback only posts; Abort() then
      // touches the socket and flags on the thread that runs ioc_.
      reg = req_.ctx->OnDone([this] { asio::post(ioc_, [this] { Abort(&canceled_); }); });
    }
    asio::co_spawn(ioc_, Exchange(), asio::detached);
    // Returns when no work is left, and a pending timer counts as work. Exchange() therefore
    // cancels the timer at its end, or a quick answer would be held until the deadline.
    ioc_.run();
    reg.Reset();
    // Closing the socket also makes the current step fail, so the reason for the close is checked
    // before ec_, which would show only an aborted operation. An error from on_body is returned as
    // it is, without the identity of ErrTransport.
    if (timed_out_) return base::Fail(TransportError(req_, stage_, base::ErrTimeout));
    if (canceled_) return base::Fail(TransportError(req_, stage_, base::ErrCanceled));
    if (sink_err_) return base::Fail(*sink_err_);
    if (ec_) return base::Fail(TransportError(req_, stage_, base::Error(ec_.message())));
    return std::move(resp_);
  }

 private:
  void Abort(bool* why) {
    // A timer or cancel handler may already be queued when the exchange ends; it must not turn a
    // finished request into a failure.
    if (finished_) return;
    *why = true;
    error_code ignore;
    tcp_.socket().close(ignore);
  }

  asio::awaitable<void> Exchange() {
    auto done = [this] {
      finished_ = true;
      deadline_.cancel();
    };
    error_code ec;
    stage_ = "connect";
    co_await tcp_.async_connect(endpoints_, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      error_code ignore;
      tcp_.socket().set_option(tcp::no_delay(true), ignore);
      if (url_.scheme == "https") {
        co_await Tls(ec);
      } else {
        co_await Talk(tcp_, ec);
      }
    }
    ec_ = ec;
    done();
  }

  asio::awaitable<void> Tls(error_code& ec) {
    stage_ = "tls";
    tls_ctx_.set_default_verify_paths(ec);
    if (ec) co_return;
    tls_ctx_.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream&> s(tcp_, tls_ctx_);
    error_code addr_ec;
    // The server name extension carries host names, not address literals, so it is set only when
    // the host does not parse as an address.
    asio::ip::make_address(url_.host, addr_ec);
    if (addr_ec && !SSL_set_tlsext_host_name(s.native_handle(), url_.host.c_str())) {
      ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      co_return;
    }
    // Ties the certificate to the requested host; a valid chain alone would also accept a
    // certificate issued for another site. It has to be in place before the handshake, which calls
    // it.
    s.set_verify_callback(asio::ssl::host_name_verification(url_.host));
    co_await s.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await Talk(s, ec);
  }

  template <class Stream>
  asio::awaitable<void> Talk(Stream& s, error_code& ec) {
    stage_ = "write";
    bhttp::request<bhttp::string_body> r;
    bhttp::verb v = bhttp::string_to_verb(req_.method);
    if (v == bhttp::verb::unknown) {
      r.method_string(req_.method);
    } else {
      r.method(v);
    }
    r.target(url_.target);
    r.version(11);
    r.set(bhttp::field::host, url_.HostHeader());
    r.set(bhttp::field::user_agent, kUserAgent);
    for (const auto& [name, value] : req_.headers.All()) {
      if (!ValidHeader(name, value)) continue;
      // These headers frame the message or steer the connection. They are derived here from the
      // URL and the body, and a caller's value could contradict them.
      if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") || EqualFold(name, "Connection") ||
          EqualFold(name, "Transfer-Encoding")) {
        continue;
      }
      // set() replaces an earlier field, so a caller's User-Agent takes the place of the default.
      r.set(name, value);
    }
    r.set(bhttp::field::connection, "close");
    r.body() = req_.body;
    // Fills in Content-Length from the body. An empty POST thus sends a length of 0, while a GET
    // without a body sends none.
    if (!req_.body.empty() || NeedsLength(req_.method)) r.prepare_payload();
    co_await bhttp::async_write(s, r, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;

    stage_ = "read";
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::buffer_body> p;
    // The parser's own limit would end a long answer with an error; BodySink cuts it at max_body
    // and marks it truncated instead.
    p.body_limit(boost::none);
    p.header_limit(64 << 10);
    // An answer to HEAD may announce a length but carries no body, so the parser must not wait for
    // one.
    if (req_.method == "HEAD") p.skip(true);
    co_await bhttp::async_read_header(s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    resp_.status = static_cast<int>(p.get().result_int());
    for (const auto& f : p.get()) resp_.headers.Add(std::string(f.name_string()), std::string(f.value()));
    BodySink sink(opt_.max_body, req_.on_body, resp_);
    char chunk[16384];
    while (!p.is_done()) {
      // The parser advances data and lowers size as it writes, so both are set again before each
      // read.
      p.get().body().data = chunk;
      p.get().body().size = sizeof chunk;
      co_await bhttp::async_read_some(s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
      // need_buffer only says that the chunk is full, and the next round supplies the space again.
      if (ec == bhttp::error::need_buffer) ec = {};
      // A server that ends a body of unknown length without a TLS goodbye.
      if (ec == asio::ssl::error::stream_truncated && !p.get().has_content_length() && !p.chunked()) {
        ec = {};
        break;
      }
      if (ec) co_return;
      // size now holds the space left over: 15384 of 16384 means that 1000 bytes arrived.
      size_t n = sizeof chunk - p.get().body().size;
      auto more = sink.Take(std::string_view(chunk, n));
      if (!more) {
        sink_err_ = more.error();
        co_return;
      }
      if (!*more) break;  // the limit is reached: the rest is not read
    }
  }

  const HttpClientOptions& opt_;
  const HttpClientRequest& req_;
  const Url& url_;
  // Declared before the socket and the timer, which are built on it and must be destroyed first.
  asio::io_context ioc_;
  asio::ssl::context tls_ctx_;
  std::vector<tcp::endpoint> endpoints_;
  beast::tcp_stream tcp_{ioc_};
  asio::steady_timer deadline_{ioc_};
  bool timed_out_ = false, canceled_ = false, finished_ = false;
  const char* stage_ = "connect";
  error_code ec_;
  std::optional<base::Error> sink_err_;
  HttpClientResponse resp_;
};

}  // namespace

// A bad URL, another scheme or a context that is already done fails before a Job exists, so no
// lookup or connection is started. An exception that leaves the Job becomes a transport error at
// stage "request", so the caller has only the Result to check.
base::Result<HttpClientResponse> HttpClient::Do(const HttpClientRequest& req) const {
  auto url = ParseUrl(req.url);
  if (!url) return base::Fail(TransportError(req, "url", url.error()));
  if (url->scheme != "http" && url->scheme != "https") {
    return base::Fail(TransportError(req, "url", base::Errorf("unsupported scheme {:?}", url->scheme)));
  }
  if (req.ctx && req.ctx->IsDone()) return base::Fail(TransportError(req, "lookup", base::ErrCanceled));
  try {
    Job job(opt_, req, *url);
    return job.Run();
  } catch (const std::exception& e) {
    return base::Fail(TransportError(req, "request", base::Error(e.what())));
  }
}

}  // namespace vantrel::net
