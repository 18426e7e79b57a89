// The HTTP server: a task per connection over the project's TCP sockets,
// Beast's parser for request heads and bodies, and a hand-written response
// side (whole answers with Content-Length, streams as chunks).
#include "net/http_server.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/log.h"
#include "net/http_url.h"

namespace vantrel::net {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

HttpResponseWriter::~HttpResponseWriter() = default;
HttpServer::~HttpServer() = default;

std::optional<std::string> HttpRequest::QueryParam(std::string_view key) const {
  return QueryValue(query, key);
}
std::optional<std::string> HttpRequest::Cookie(std::string_view name) const {
  return CookieValue(headers, name);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

namespace {

// Beast's synchronous read side over a project byte stream, so that the
// parser reads through the connection's deadlines and its Close.
class ConnReader {
 public:
  explicit ConnReader(TcpConn& c) : c_(c) {}
  using executor_type = void;

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = c_.Read(base::MutableByteSpan(static_cast<std::uint8_t*>(b.data()), b.size()));
      if (n) return *n;
      if (base::Is(n.error(), base::ErrEOF)) {
        ec = boost::asio::error::eof;
      } else if (base::Is(n.error(), base::ErrTimeout)) {
        ec = boost::asio::error::timed_out;
        timed_out = true;
      } else {
        ec = boost::asio::error::connection_reset;
      }
      return 0;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  bool timed_out = false;

 private:
  TcpConn& c_;
};

bool ValidHeaderText(std::string_view s, bool name) {
  if (name && s.empty()) return false;
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
    if (name && (c <= ' ' || c == ':' || c >= 0x7f)) return false;
  }
  return true;
}

// Why a request head that Beast accepted is still refused ("" when it is
// fine). Two Host headers could name two different sites to two different
// readers. A Transfer-Encoding whose last coding is not chunked, or one next
// to a Content-Length, leaves the body's end open to two readings (request
// smuggling behind a proxy); Beast lets some of those through.
template <class Fields>
std::string HeadProblem(const bhttp::request<bhttp::buffer_body, Fields>& msg) {
  size_t hosts = 0;
  bool has_length = false;
  std::string codings;
  bool has_te = false;
  for (const auto& f : msg) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    std::string_view value(f.value().data(), f.value().size());
    if (EqualFold(name, "Host")) ++hosts;
    if (EqualFold(name, "Content-Length")) has_length = true;
    if (EqualFold(name, "Transfer-Encoding")) {
      has_te = true;
      if (!codings.empty()) codings += ',';
      codings += value;
    }
  }
  if (hosts > 1) return "more than one Host header\n";
  if (!has_te) return {};
  if (has_length) return "both Transfer-Encoding and Content-Length\n";
  // The last coding of the list, without spaces and empty elements.
  std::string_view last;
  std::string_view rest(codings);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) last = item;
  }
  if (!EqualFold(last, "chunked")) return "a Transfer-Encoding that does not end in chunked\n";
  return {};
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

struct ServerState;

// One response on one connection.
class Writer final : public HttpResponseWriter {
 public:
  Writer(ServerState& st, const TcpConnPtr& conn, const base::ContextPtr& ctx, bool http11, bool keep_alive,
         bool head)
      : st_(st), conn_(conn), ctx_(ctx), http11_(http11), keep_alive_(keep_alive), head_(head) {}

  HttpHeaders& Headers() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_set_ || head_sent_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    status_set_ = true;
  }
  base::Status Write(std::string_view data) override {
    if (failed_) return base::Fail(base::Errorf("http: write to client: {}", base::ErrClosed));
    status_set_ = true;
    if (!BodyAllowed(status_)) return {};
    if (head_) {
      // A HEAD answer tells the length the body would have had.
      head_length_ += data.size();
      return {};
    }
    pending_.append(data);
    // A long answer is not kept whole in memory: it turns into a stream.
    if (!head_sent_ && pending_.size() > (4u << 20)) return Flush();
    if (head_sent_ && pending_.size() > (64u << 10)) return SendPending(false);
    return {};
  }
  base::Status Flush() override {
    if (failed_) return base::Fail(base::Errorf("http: write to client: {}", base::ErrClosed));
    status_set_ = true;
    if (!head_sent_) {
      streaming_ = true;
      if (!http11_) keep_alive_ = false;
      auto st = Send(Head(std::nullopt));
      if (!st) return st;
      head_sent_ = true;
    }
    return SendPending(false);
  }
  bool HeadSent() const override { return head_sent_; }

  // Ends the response after the handler returned; false when the connection
  // cannot serve another request.
  bool Finish() {
    if (failed_) return false;
    if (!head_sent_) {
      size_t length = head_ ? head_length_ : pending_.size();
      std::string out = Head(length);
      out += pending_;
      pending_.clear();
      head_sent_ = true;
      if (!Send(out)) return false;
    } else {
      if (!SendPending(true)) return false;
    }
    return keep_alive_;
  }

  // A plain answer for requests that never reach the handler.
  void Plain(int status, std::string_view text) {
    headers_.Set("Content-Type", "text/plain; charset=utf-8");
    keep_alive_ = false;
    WriteHeader(status);
    (void)Write(text);
    (void)Finish();
  }

 private:
  std::string Head(std::optional<size_t> length);
  base::Status Send(std::string_view data);
  base::Status SendPending(bool last) {
    std::string out;
    if (streaming_ && http11_ && !head_ && BodyAllowed(status_)) {
      if (!pending_.empty()) out = fmt::format("{:x}\r\n{}\r\n", pending_.size(), pending_);
      if (last) out += "0\r\n\r\n";
    } else {
      out = std::move(pending_);
    }
    pending_.clear();
    if (out.empty()) return {};
    return Send(out);
  }

  ServerState& st_;
  TcpConnPtr conn_;
  base::ContextPtr ctx_;
  bool http11_, keep_alive_, head_;
  HttpHeaders headers_;
  int status_ = 200;
  bool status_set_ = false;
  bool head_sent_ = false;
  bool streaming_ = false;
  bool failed_ = false;
  std::string pending_;
  size_t head_length_ = 0;
};

struct ConnEntry {
  TcpConnPtr conn;
  // A request is being served (its head has arrived).
  bool busy = false;
  // Dropped to make room for a newer connection; its task is ending.
  bool dropped = false;
  // Since when the connection waits for a request head.
  base::TimePoint waiting_since;
};

struct ServerState {
  HttpHandler handler;
  HttpServerOptions opt;
  std::unique_ptr<TcpListener> ln;
  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, ConnEntry> conns;
  std::uint64_t next_id = 1;
  // The connection tasks still running, and those that ended and wait to
  // be joined (by the accept loop, or by the destructor at the end).
  std::map<std::uint64_t, std::thread> tasks;
  std::vector<std::thread> ended;
  bool shutting = false;

  void Serve(std::uint64_t id, TcpConnPtr conn);
  // Marks the connection busy (a request is being served) or idle; false
  // when the server is shutting down and the connection must end.
  bool SetBusy(std::uint64_t id, bool busy) {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it == conns.end() || it->second.dropped) return false;
    // The wait for the next head starts at the end of an answer (for the
    // first head, at the connection).
    if (it->second.busy && !busy) it->second.waiting_since = base::Clock::now();
    it->second.busy = busy;
    if (!busy) cv.notify_all();
    return !shutting;
  }
  // Makes room for one more connection when every place is taken: the
  // connection that has waited longest for a request head is dropped, so
  // that clients holding half-sent heads cannot lock everyone else out.
  // Returns the connection to close (nullptr: room is left, or every
  // connection is serving a request and the new one must be turned away
  // when `full` is set).
  TcpConnPtr MakeRoom(bool& full) {
    size_t live = 0;
    ConnEntry* oldest = nullptr;
    for (auto& [id, e] : conns) {
      if (e.dropped) continue;
      ++live;
      if (!e.busy && (!oldest || e.waiting_since < oldest->waiting_since)) oldest = &e;
    }
    full = false;
    if (live < opt.max_connections) return nullptr;
    if (!oldest) {
      full = true;
      return nullptr;
    }
    oldest->dropped = true;
    return oldest->conn;
  }
};

std::string Writer::Head(std::optional<size_t> length) {
  std::string out = fmt::format("HTTP/1.{} {} {}\r\n", http11_ ? 1 : 0, status_, StatusText(status_));
  headers_.Del("Content-Length");
  headers_.Del("Transfer-Encoding");
  headers_.Del("Connection");
  if (!headers_.Has("Content-Type") && BodyAllowed(status_) && (length.value_or(1) > 0)) {
    headers_.Set("Content-Type", "text/plain; charset=utf-8");
  }
  for (const auto& [name, value] : headers_.All()) {
    if (!ValidHeaderText(name, true) || !ValidHeaderText(value, false)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (BodyAllowed(status_)) {
    if (length) {
      out += fmt::format("Content-Length: {}\r\n", *length);
    } else if (http11_) {
      out += "Transfer-Encoding: chunked\r\n";
    }
  }
  {
    std::lock_guard lk(st_.mu);
    if (st_.shutting) keep_alive_ = false;
  }
  if (!keep_alive_) {
    out += "Connection: close\r\n";
  } else if (!http11_) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

base::Status Writer::Send(std::string_view data) {
  // A client that stops reading must not hold the task forever: the write
  // has a time limit, past which the connection is closed.
  base::Timer limit(st_.opt.write_timeout, [c = conn_] { (void)c->Close(); });
  auto st = base::WriteAll(*conn_, data);
  limit.Stop();
  if (!st) {
    failed_ = true;
    ctx_->Cancel();
    return base::Fail(base::Errorf("http: write to client: {}", st.error()));
  }
  return {};
}

void ServerState::Serve(std::uint64_t id, TcpConnPtr conn) {
  beast::flat_buffer buf;
  ConnReader reader(*conn);
  (void)conn->SetNoDelay(true);
  const std::string remote = conn->RemoteAddr();
  for (;;) {
    if (!SetBusy(id, false)) break;
    conn->SetReadDeadline(base::Clock::now() + opt.header_timeout);
    bhttp::request_parser<bhttp::buffer_body> p;
    p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opt.max_header, UINT32_MAX)));
    p.body_limit(boost::none);
    boost::system::error_code ec;
    bhttp::read_header(reader, buf, p, ec);
    if (ec) {
      // A clean end between requests, a time-out or a closed connection
      // end the task quietly; a broken head gets an answer first.
      if (ec == bhttp::error::end_of_stream || reader.timed_out || ec == boost::asio::error::eof ||
          ec == boost::asio::error::connection_reset || ec == bhttp::error::partial_message) {
        break;
      }
      auto reqctx = base::Context::WithCancel(ctx);
      Writer w(*this, conn, reqctx, true, false, false);
      if (ec == bhttp::error::header_limit) {
        w.Plain(431, "request header too large\n");
      } else {
        w.Plain(400, "bad request\n");
      }
      break;
    }
    if (!SetBusy(id, true)) break;

    auto& msg = p.get();
    if (auto why = HeadProblem(msg); !why.empty()) {
      // Nothing of this request is read further: where its body ends is not
      // known for sure, so the connection ends after the answer.
      auto reqctx = base::Context::WithCancel(ctx);
      Writer w(*this, conn, reqctx, msg.version() >= 11, false, false);
      w.Plain(400, why);
      break;
    }
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.remote_addr = remote;
    const bool http11 = msg.version() >= 11;
    bool keep_alive = msg.keep_alive();
    const bool head = req.method == "HEAD";
    req.ctx = base::Context::WithCancel(ctx);

    // The body: kept up to max_body, read and dropped beyond it so that the
    // answer still reaches a client that sent too much.
    if (!p.is_done()) {
      if (EqualFold(req.headers.Get("Expect"), "100-continue")) {
        base::Timer limit(opt.write_timeout, [c = conn] { (void)c->Close(); });
        if (!base::WriteAll(*conn, std::string_view("HTTP/1.1 100 Continue\r\n\r\n"))) break;
      }
      conn->SetReadDeadline(base::Clock::now() + opt.body_timeout);
      char chunk[16384];
      size_t total = 0;
      while (!p.is_done()) {
        msg.body().data = chunk;
        msg.body().size = sizeof chunk;
        bhttp::read(reader, buf, p, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) break;
        size_t n = sizeof chunk - msg.body().size;
        total += n;
        if (total <= opt.max_body) {
          req.body.append(chunk, n);
        } else {
          req.body_too_large = true;
        }
        if (total > opt.max_drain) break;
      }
      if (ec) {
        if (!reader.timed_out && ec != boost::asio::error::connection_reset &&
            ec != boost::asio::error::eof && ec != bhttp::error::partial_message) {
          Writer w(*this, conn, req.ctx, http11, false, head);
          w.Plain(400, "bad request\n");
        }
        break;
      }
      if (!p.is_done()) {
        Writer w(*this, conn, req.ctx, http11, false, head);
        w.Plain(413, "request body too large\n");
        break;
      }
      if (req.body_too_large) req.body.clear();
    }
    conn->SetReadDeadline(std::nullopt);

    Writer w(*this, conn, req.ctx, http11, keep_alive, head);
    bool threw = false;
    try {
      handler(req, w);
    } catch (const std::exception& e) {
      base::Logf("http: handler of {} {} failed: {}", req.method, req.path, e.what());
      threw = true;
    } catch (...) {
      base::Logf("http: handler of {} {} failed", req.method, req.path);
      threw = true;
    }
    if (threw) {
      // Nothing of a half-made answer is sent; a stream already started is
      // cut off.
      if (!w.HeadSent()) {
        Writer fresh(*this, conn, req.ctx, http11, false, head);
        fresh.Plain(500, "internal error\n");
      }
      break;
    }
    bool again = w.Finish();
    req.ctx->Cancel();
    if (!again) break;
  }
  (void)conn->Close();
}

class Server final : public HttpServer {
 public:
  explicit Server(std::shared_ptr<ServerState> st) : st_(std::move(st)) {
    addr_ = st_->ln->Addr();
    port_ = st_->ln->Port();
    accept_ = std::thread([st = st_] { AcceptLoop(st); });
  }
  ~Server() override {
    Shutdown(base::Duration::zero());
    std::vector<std::thread> ended;
    {
      std::unique_lock lk(st_->mu);
      st_->cv.wait(lk, [&] { return st_->tasks.empty(); });
      ended.swap(st_->ended);
    }
    for (auto& t : ended) t.join();
  }

  std::string Addr() const override { return addr_; }
  std::uint16_t Port() const override { return port_; }

  void Shutdown(base::Duration grace) override {
    std::call_once(once_, [&] { DoShutdown(grace); });
  }

 private:
  static void AcceptLoop(std::shared_ptr<ServerState> st) {
    for (;;) {
      auto c = st->ln->Accept();
      if (!c) {
        if (base::Is(c.error(), base::ErrClosed)) return;
        {
          std::lock_guard lk(st->mu);
          if (st->shutting) return;
        }
        // Out of descriptors and the like: wait a little and go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      TcpConnPtr conn = *c;
      std::unique_lock lk(st->mu);
      if (st->shutting) {
        lk.unlock();
        (void)conn->Close();
        return;
      }
      bool full = false;
      TcpConnPtr drop = st->MakeRoom(full);
      if (full) {
        lk.unlock();
        (void)conn->Close();
        continue;
      }
      std::uint64_t id = st->next_id++;
      st->conns[id] = ConnEntry{.conn = conn, .waiting_since = base::Clock::now()};
      bool started = true;
      try {
        // The task starts under the lock, so it is in `tasks` before it
        // can end and move itself to `ended`.
        st->tasks.emplace(id, std::thread([st, id, conn] {
                            st->Serve(id, conn);
                            std::lock_guard lk2(st->mu);
                            st->conns.erase(id);
                            auto self = st->tasks.find(id);
                            st->ended.push_back(std::move(self->second));
                            st->tasks.erase(self);
                            st->cv.notify_all();
                          }));
      } catch (const std::system_error& e) {
        // No task to spare: this connection is turned away.
        base::Logf("http: cannot serve {}: {}", conn->RemoteAddr(), e.what());
        st->conns.erase(id);
        started = false;
      }
      std::vector<std::thread> ended;
      ended.swap(st->ended);
      lk.unlock();
      if (drop) (void)drop->Close();
      if (!started) (void)conn->Close();
      for (auto& t : ended) t.join();
    }
  }

  void DoShutdown(base::Duration grace) {
    std::vector<TcpConnPtr> idle;
    {
      std::lock_guard lk(st_->mu);
      st_->shutting = true;
      for (auto& [id, e] : st_->conns) {
        if (!e.busy) idle.push_back(e.conn);
      }
    }
    st_->ln->Close();
    for (auto& c : idle) (void)c->Close();
    st_->ctx->Cancel();
    if (accept_.joinable()) accept_.join();
    // Only now is the socket released; until then Windows would still queue
    // new connections on it.
    st_->ln.reset();
    std::vector<TcpConnPtr> left;
    {
      std::unique_lock lk(st_->mu);
      st_->cv.wait_for(lk, grace, [&] {
        return std::none_of(st_->conns.begin(), st_->conns.end(),
                            [](const auto& kv) { return kv.second.busy; });
      });
      for (auto& [id, e] : st_->conns) left.push_back(e.conn);
    }
    for (auto& c : left) (void)c->Close();
  }

  std::shared_ptr<ServerState> st_;
  std::string addr_;
  std::uint16_t port_ = 0;
  std::thread accept_;
  std::once_flag once_;
};

}  // namespace

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string_view hostport, HttpHandler handler,
                                                             HttpServerOptions options) {
  auto ln = net::Listen(hostport);
  if (!ln) return base::Fail(base::Errorf("http: {}", ln.error()));
  return Serve(std::move(*ln), std::move(handler), options);
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Serve(std::unique_ptr<TcpListener> listener,
                                                            HttpHandler handler, HttpServerOptions options) {
  if (!listener) return base::Failf("http: no listener");
  if (!handler) return base::Failf("http: no handler");
  auto st = std::make_shared<ServerState>();
  st->handler = std::move(handler);
  st->opt = options;
  st->ln = std::move(listener);
  try {
    return std::unique_ptr<HttpServer>(new Server(std::move(st)));
  } catch (const std::system_error& e) {
    return base::Failf("http: cannot start the server: {}", e.what());
  }
}

}  // namespace vantrel::net
