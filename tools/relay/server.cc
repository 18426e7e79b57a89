// The relay runs several Asio event loops, one thread each (by default one
// per core). A room, its pair and both of its connections live on one loop
// and are touched only from its thread, so none of that needs a lock; rooms
// are spread over the loops as they open. The first loop also accepts and
// reads each client's hello before the connection moves to its room's loop.
// Each connection is a few coroutines: one reads from its socket into the
// queue of its direction, and once the room is paired one writes the other
// connection's queue to it.
#include "server.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/codec.h"
#include "base/log.h"
#include "base/url.h"
#include "net/tcp.h"
#include "relay/relay.h"

namespace vantrel::relaysrv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
template <typename T = void>
using Task = asio::awaitable<T>;

constexpr size_t kReadChunk = 32 * 1024;
constexpr size_t kMaxWsRoom = 256;
constexpr std::string_view kReady = R"({"type":"ready"})";

// A wake-up for coroutines on one loop: Wait suspends until Notify.
// Callers check their condition right before waiting, with no suspension in
// between, so no notification can be missed.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : t_(ex, asio::steady_timer::time_point::max()) {}
  Task<> Wait() { co_await t_.async_wait(kTuple); }
  void Notify() { t_.cancel(); }

 private:
  asio::steady_timer t_;
};

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// One side of a pair: a raw TCP connection or a WebSocket.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual Task<std::pair<error_code, size_t>> ReadSome(asio::mutable_buffer b) = 0;
  virtual Task<error_code> Write(asio::const_buffer b) = 0;
  // Tells the client the room is paired.
  virtual Task<error_code> SendPaired() = 0;
  // Ends this side's incoming bytes after everything was written.
  virtual Task<> EndWrite() = 0;
  // Closes at once; pending operations end with an error.
  virtual void Abort() = 0;
  virtual const char* Kind() const = 0;
  virtual std::string Remote() const = 0;
};

class RawPeer final : public Peer {
 public:
  explicit RawPeer(beast::tcp_stream s) : s_(std::move(s)) {}
  Task<std::pair<error_code, size_t>> ReadSome(asio::mutable_buffer b) override {
    auto [ec, n] = co_await s_.socket().async_read_some(b, kTuple);
    co_return std::pair{ec, n};
  }
  Task<error_code> Write(asio::const_buffer b) override {
    auto [ec, n] = co_await asio::async_write(s_.socket(), b, kTuple);
    co_return ec;
  }
  Task<error_code> SendPaired() override {
    static const std::uint8_t k = relay::kPaired;
    co_return co_await Write(asio::buffer(&k, 1));
  }
  Task<> EndWrite() override {
    error_code ec;
    s_.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  void Abort() override {
    error_code ec;
    s_.socket().close(ec);
  }
  const char* Kind() const override { return "tcp"; }
  std::string Remote() const override {
    error_code ec;
    auto ep = s_.socket().remote_endpoint(ec);
    return ec ? "?" : net::JoinHostPort(ep.address().to_string(), ep.port());
  }
  beast::tcp_stream& Stream() { return s_; }

 private:
  beast::tcp_stream s_;
};

// Follows the frame headers a client sends. Beast takes any 64-bit payload
// length, while a length with its top bit set is forbidden, and a frame that
// long would have the relay forward one message for ever.
class FrameScan {
 public:
  // Feeds the next bytes from the client; false at a forbidden header.
  bool Feed(std::span<const std::uint8_t> in) {
    size_t i = 0;
    while (i < in.size()) {
      if (payload_left_ > 0) {
        auto take = static_cast<size_t>(std::min<std::uint64_t>(payload_left_, in.size() - i));
        payload_left_ -= take;
        i += take;
        continue;
      }
      head_[have_++] = in[i++];
      if (have_ < 2) continue;
      const std::uint8_t len7 = head_[1] & 0x7f;
      const size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
      if (have_ < need) continue;
      std::uint64_t len = len7;
      if (len7 == 126) {
        len = std::uint64_t{head_[2]} << 8 | head_[3];
      } else if (len7 == 127) {
        len = 0;
        for (int k = 0; k < 8; ++k) len = len << 8 | head_[2 + k];
        if (len >> 63) return false;
      }
      payload_left_ = len;
      have_ = 0;
    }
    return true;
  }

 private:
  std::uint64_t payload_left_ = 0;
  std::uint8_t head_[14]{};
  size_t have_ = 0;
};

// The error of a read that met a forbidden frame header.
const error_code kBadFrame = websocket::error::bad_size;

// The layer under the WebSocket of a client: passes everything through and
// closes the socket at once when the client breaks the framing.
class GuardedStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  explicit GuardedStream(beast::tcp_stream s) : s_(std::move(s)) {}

  executor_type get_executor() noexcept { return s_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return s_; }
  const beast::tcp_stream& next_layer() const noexcept { return s_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_compose<Token, void(error_code, size_t)>(ReadOp<Buffers>{this, b}, token, s_);
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return s_.async_write_some(b, std::forward<Token>(token));
  }

  // The orderly close of the WebSocket ends the TCP connection as usual.
  template <typename Handler>
  friend void async_teardown(beast::role_type role, GuardedStream& g, Handler&& h) {
    using websocket::async_teardown;
    async_teardown(role, g.s_, std::forward<Handler>(h));
  }

 private:
  template <typename Buffers>
  struct ReadOp {
    GuardedStream* g;
    Buffers b;
    bool started = false;
    template <typename Self>
    void operator()(Self& self, error_code ec = {}, size_t n = 0) {
      if (!started) {
        started = true;
        g->s_.async_read_some(b, std::move(self));
        return;
      }
      if (n > 0 && !g->Scan(b, n)) {
        error_code ignore;
        g->s_.socket().close(ignore);
        ec = kBadFrame;
        n = 0;
      }
      if (n > 0) g->QuickAck();
      self.complete(ec, n);
    }
  };

  template <typename Buffers>
  bool Scan(const Buffers& b, size_t n) {
    if (broken_) return false;
    for (auto it = asio::buffer_sequence_begin(b); n > 0 && it != asio::buffer_sequence_end(b); ++it) {
      asio::const_buffer piece = *it;
      size_t len = std::min(n, piece.size());
      if (!scan_.Feed({static_cast<const std::uint8_t*>(piece.data()), len})) {
        broken_ = true;
        return false;
      }
      n -= len;
    }
    return true;
  }

  // A WebSocket client may be unable to turn Nagle off (WinHTTP cannot):
  // its second small message in a row then waits until its first is
  // acknowledged, and the acknowledgement of bytes the relay only passes on
  // waits for the delayed-ACK timer (40 ms on Linux). So what comes in is
  // acknowledged at once; the kernel leaves that mode by itself, hence
  // after every read.
  void QuickAck() {
#ifdef TCP_QUICKACK
    error_code ignore;
    s_.socket().set_option(asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_QUICKACK>(true), ignore);
#endif
  }

  beast::tcp_stream s_;
  FrameScan scan_;
  bool broken_ = false;
};

class WsPeer final : public Peer {
 public:
  explicit WsPeer(beast::tcp_stream s, std::string remote) : ws_(std::move(s)), remote_(std::move(remote)) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // Reads go by parts of messages, so a message may be of any size.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    ws_.binary(true);
  }
  Task<std::pair<error_code, size_t>> ReadSome(asio::mutable_buffer b) override {
    auto [ec, n] = co_await ws_.async_read_some(b, kTuple);
    co_return std::pair{ec, n};
  }
  Task<error_code> Write(asio::const_buffer b) override {
    auto [ec, n] = co_await ws_.async_write(b, kTuple);
    co_return ec;
  }
  Task<error_code> SendPaired() override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(kReady), kTuple);
    ws_.binary(true);
    co_return ec;
  }
  Task<> EndWrite() override {
    if (ws_.is_open()) co_await ws_.async_close(websocket::close_code::normal, kTuple);
  }
  void Abort() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  const char* Kind() const override { return "ws"; }
  std::string Remote() const override { return remote_; }
  websocket::stream<GuardedStream>& Ws() { return ws_; }

 private:
  websocket::stream<GuardedStream> ws_;
  std::string remote_;
};

// A read buffer, allocated without zero-filling and used again once its
// bytes are written.
using Buf = std::unique_ptr<std::uint8_t[]>;

struct Chunk {
  base::TimePoint at;
  Buf data;
  size_t size = 0;
};

// The bytes read from one connection on their way to the other.
struct Dir {
  explicit Dir(const asio::any_io_executor& ex) : readable(ex), writable(ex), pace(ex) {}
  std::deque<Chunk> q;
  size_t bytes = 0;
  bool eof = false;
  std::vector<Buf> spare;   // written buffers, for the next reads
  Event readable;           // data or the end arrived
  Event writable;           // room freed in the queue
  asio::steady_timer pace;  // delay and rate waits of the writer
  double tokens = 0;
  base::TimePoint refill{};
};

// Which loop serves each room. The first connection of a room places it on
// the loop with the fewest rooms; the room stays there while a connection
// for it (or a join being answered) holds a ticket.
class Directory : public std::enable_shared_from_this<Directory> {
 public:
  explicit Directory(size_t loops) : rooms_(loops, 0) {}

  class Ticket {
   public:
    Ticket(std::shared_ptr<Directory> d, std::string room, size_t loop)
        : d_(std::move(d)), room_(std::move(room)), loop_(loop) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { d_->Leave(room_); }
    size_t Loop() const { return loop_; }

   private:
    std::shared_ptr<Directory> d_;
    std::string room_;
    size_t loop_;
  };

  std::unique_ptr<Ticket> Enter(const std::string& room) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = placed_.try_emplace(room);
    if (fresh) {
      it->second.loop = static_cast<size_t>(std::min_element(rooms_.begin(), rooms_.end()) - rooms_.begin());
      ++rooms_[it->second.loop];
    }
    ++it->second.refs;
    return std::make_unique<Ticket>(shared_from_this(), room, it->second.loop);
  }

 private:
  void Leave(const std::string& room) {
    std::lock_guard lock(mu_);
    auto it = placed_.find(room);
    if (it == placed_.end() || --it->second.refs > 0) return;
    --rooms_[it->second.loop];
    placed_.erase(it);
  }

  struct Entry {
    size_t loop = 0;
    int refs = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> placed_;
  std::vector<size_t> rooms_;  // per loop
};
using TicketPtr = std::unique_ptr<Directory::Ticket>;

struct Pair;
struct Conn;

struct Room {
  std::weak_ptr<Conn> slot[2];  // 'I', 'R'
};

// One event loop on a thread of its own. A room, its pair and both of its
// connections live on one loop and are touched only from its thread.
struct Loop {
  explicit Loop(size_t i) : index(i) {}
  size_t index;
  asio::io_context ioc{1};
  // Keeps run() going while the loop has no connection.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::map<std::string, Room> rooms;
  std::vector<std::weak_ptr<Conn>> conns;
  size_t live = 0;  // connections registered and not closed
  std::mt19937_64 rng{std::random_device{}()};
  base::Signal finished;
  std::thread thread;
};

struct Conn {
  Conn(Loop& l, std::unique_ptr<Peer> p, std::string r, char ro, TicketPtr t)
      : loop(&l),
        ticket(std::move(t)),
        peer(std::move(p)),
        room(std::move(r)),
        role(ro),
        out(l.ioc.get_executor()),
        wait(l.ioc.get_executor()) {}
  Loop* loop;
  TicketPtr ticket;
  std::unique_ptr<Peer> peer;
  std::string room;
  char role;
  Dir out;                  // bytes read from this connection
  asio::steady_timer wait;  // the half-open room time-out
  bool ready = false;       // the handshake is over; may be paired
  bool closed = false;
  base::TimePoint lastRead = base::Clock::now();  // when it last sent bytes
  std::shared_ptr<Pair> pair;                     // set while paired
};

struct Pair {
  explicit Pair(const asio::any_io_executor& ex) : drop(ex), linger(ex) {}
  std::shared_ptr<Conn> a, b;
  asio::steady_timer drop;
  asio::steady_timer linger;
  bool ended = false;
  int dirs_done = 0;
};

auto Detached(const char* what) {
  return [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      base::Logf("relay: {}: {}", what, x.what());
    }
  };
}

// At most this many written buffers wait per direction for the next reads.
constexpr size_t kSpareBuffers = 2;

class ServerImpl final : public Server {
 public:
  explicit ServerImpl(Options o) : opts_(std::move(o)) {
    size_t n = opts_.loops;
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
#ifdef _WIN32
    // Handing a socket from one completion port to another needs a call
    // that older systems lack: one loop there.
    n = 1;
#endif
    for (size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>(i));
    dir_ = std::make_shared<Directory>(n);
  }

  ~ServerImpl() override { Stop(); }

  base::Status Bind() {
    if (!opts_.tcp_addr.empty()) {
      auto a = Listen(opts_.tcp_addr, tcp_acc_);
      if (!a) return base::Failf("relay: listen tcp: {}", a.error());
      tcp_addr_ = *a;
    }
    if (!opts_.ws_addr.empty()) {
      auto a = Listen(opts_.ws_addr, ws_acc_);
      if (!a) return base::Failf("relay: listen ws: {}", a.error());
      ws_addr_ = *a;
    }
    if (tcp_addr_.empty() && ws_addr_.empty()) return base::Failf("relay: nothing to listen on");
    return {};
  }

  void Run() {
    auto& acc = Accepting();
    if (tcp_acc_) asio::co_spawn(acc.ioc, AcceptLoop(*tcp_acc_, false), Detached("tcp accept"));
    if (ws_acc_) asio::co_spawn(acc.ioc, AcceptLoop(*ws_acc_, true), Detached("ws accept"));
    for (auto& l : loops_) {
      l->thread = std::thread([l = l.get()] {
        for (;;) {
          try {
            l->ioc.run();
            break;
          } catch (const std::exception& e) {
            base::Logf("relay: {}", e.what());
          }
        }
        l->finished.Fire();
      });
    }
  }

  std::string TcpAddr() const override { return tcp_addr_; }
  std::string WsAddr() const override { return ws_addr_; }

  Stats GetStats() const override {
    Stats s;
    s.pairs = pairs_;
    s.drops = drops_;
    s.refused = refused_;
    s.replaced = replaced_;
    s.expired = expired_;
    s.open = open_;
    s.held = held_;
    s.held_back = held_back_;
    s.held_peak = held_peak_;
    return s;
  }

  void Stop() override {
    if (stopped_.exchange(true)) return;
    if (!Accepting().thread.joinable()) return;
    for (auto& l : loops_) {
      asio::post(l->ioc, [this, l = l.get()] {
        error_code ec;
        if (l == &Accepting()) {
          if (tcp_acc_) tcp_acc_->close(ec);
          if (ws_acc_) ws_acc_->close(ec);
        }
        for (auto& w : l->conns) {
          if (auto c = w.lock()) Close(c);
        }
        l->work.reset();
      });
    }
    // Everything ends by itself once the sockets are closed; a connection
    // stuck in a library wait must not keep the caller waiting.
    auto deadline = base::Clock::now() + std::chrono::seconds(3);
    for (auto& l : loops_) {
      auto left = std::max<base::Duration>(base::Duration::zero(), deadline - base::Clock::now());
      if (!l->finished.Wait(left)) l->ioc.stop();
    }
    for (auto& l : loops_) l->thread.join();
  }

 private:
  // The loop that accepts connections and reads their hellos; a joining
  // connection then moves to its room's loop.
  Loop& Accepting() { return *loops_.front(); }

  base::Result<std::string> Listen(const std::string& hostport, std::unique_ptr<tcp::acceptor>& acc) {
    auto hp = net::SplitHostPort(hostport);
    if (!hp) return base::Fail(hp.error());
    error_code ec;
    tcp::resolver res(Accepting().ioc);
    auto eps = res.resolve(hp->first, std::to_string(hp->second), tcp::resolver::passive, ec);
    if (ec || eps.empty()) return base::Failf("{}: {}", hostport, ec ? ec.message() : "no address");
    auto ep = eps.begin()->endpoint();
    auto a = std::make_unique<tcp::acceptor>(Accepting().ioc);
    a->open(ep.protocol(), ec);
    if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a->bind(ep, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Failf("{}: {}", hostport, ec.message());
    auto local = a->local_endpoint(ec);
    if (ec) return base::Failf("{}: {}", hostport, ec.message());
    acc = std::move(a);
    return net::JoinHostPort(local.address().to_string(), local.port());
  }

  Task<> AcceptLoop(tcp::acceptor& acc, bool ws) {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
        // A passing shortage (descriptors): wait a little rather than spin.
        asio::steady_timer t(Accepting().ioc, std::chrono::milliseconds(50));
        co_await t.async_wait(kTuple);
        continue;
      }
      error_code ignore;
      s.set_option(tcp::no_delay(true), ignore);
      if (ws) {
        asio::co_spawn(Accepting().ioc, ServeWs(std::move(s)), Detached("ws"));
      } else {
        asio::co_spawn(Accepting().ioc, ServeRaw(std::move(s)), Detached("tcp"));
      }
    }
  }

  // Hands a socket of the accepting loop over to loop `to`. Nothing of the
  // connection is in flight: no operation is pending and no byte was read
  // beyond what its hello or request took.
  base::Result<tcp::socket> MoveTo(Loop& to, tcp::socket s) {
    if (&to == &Accepting()) return s;
    error_code ec;
    auto proto = s.local_endpoint(ec).protocol();
    if (ec) return base::Failf("relay: move a connection: {}", ec.message());
    auto fd = s.release(ec);
    if (ec) return base::Failf("relay: move a connection: {}", ec.message());
    tcp::socket out(to.ioc);
    out.assign(proto, fd, ec);
    if (ec) {
      // Closed by the socket it came from.
      error_code ignore;
      s.assign(proto, fd, ignore);
      return base::Failf("relay: move a connection: {}", ec.message());
    }
    return out;
  }

  // Raw TCP: the hello, then the room on its loop.
  Task<> ServeRaw(tcp::socket s) {
    beast::tcp_stream st(std::move(s));
    st.expires_after(opts_.hello_timeout);
    std::uint8_t head[relay::kHelloHeader];
    auto [ec, n] = co_await asio::async_read(st, asio::buffer(head), kTuple);
    if (ec) co_return;
    size_t len = head[4];
    char role = static_cast<char>(head[5]);
    if (std::memcmp(head, relay::kMagic.data(), relay::kMagic.size()) != 0 || len == 0 ||
        len > relay::kMaxRoom || (role != 'I' && role != 'R')) {
      ++refused_;
      co_return;
    }
    std::string room(len, '\0');
    auto [ec2, n2] = co_await asio::async_read(st, asio::buffer(room), kTuple);
    if (ec2) co_return;
    st.expires_never();
    auto ticket = dir_->Enter(room);
    Loop& home = *loops_[ticket->Loop()];
    auto moved = MoveTo(home, st.release_socket());
    if (!moved) {
      base::Logf("{}", moved.error().Text());
      co_return;
    }
    asio::co_spawn(home.ioc, JoinRaw(home, std::move(*moved), std::move(room), role, std::move(ticket)),
                   Detached("tcp"));
  }

  Task<> JoinRaw(Loop& l, tcp::socket s, std::string room, char role, TicketPtr ticket) {
    if (stopped_) co_return;
    if (!Claim(l, room, role)) {
      ++refused_;
      static const std::uint8_t busy = 'X';
      co_await asio::async_write(s, asio::buffer(&busy, 1), kTuple);
      error_code ignore;
      s.shutdown(tcp::socket::shutdown_both, ignore);
      co_return;
    }
    auto c = std::make_shared<Conn>(l, std::make_unique<RawPeer>(beast::tcp_stream(std::move(s))),
                                    std::move(room), role, std::move(ticket));
    Register(c);
    c->ready = true;
    StartConn(c);
  }

  static http::response<http::string_body> Refusal(http::status st, std::string_view text, unsigned version) {
    http::response<http::string_body> res{st, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = std::string(text) + "\n";
    res.prepare_payload();
    return res;
  }

  static Task<> Refuse(beast::tcp_stream& st, http::status status, std::string_view why, unsigned version) {
    auto res = Refusal(status, why, version);
    co_await http::async_write(st, res, kTuple);
    error_code ignore;
    st.socket().shutdown(tcp::socket::shutdown_both, ignore);
  }

  // WebSocket: the upgrade request names the room and the role; the room's
  // loop answers it.
  Task<> ServeWs(tcp::socket s) {
    std::string remote;
    {
      error_code ec;
      auto ep = s.remote_endpoint(ec);
      remote = ec ? "?" : net::JoinHostPort(ep.address().to_string(), ep.port());
    }
    beast::tcp_stream st(std::move(s));
    st.expires_after(opts_.hello_timeout);
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    auto [ec, n] = co_await http::async_read(st, buf, parser, kTuple);
    if (ec) co_return;
    auto req = parser.release();
    std::string room;
    char role = 0;
    std::string why = ParseRoomTarget(std::string_view(req.target().data(), req.target().size()), room, role);
    http::status status = http::status::bad_request;
    if (why.empty() && !websocket::is_upgrade(req)) {
      why = "relay: not a WebSocket upgrade";
      status = http::status::upgrade_required;
    }
    if (why.empty() && !GoodKey(req[http::field::sec_websocket_key])) {
      why = "relay: bad Sec-WebSocket-Key";
      status = http::status::bad_request;
    }
    if (!why.empty()) {
      ++refused_;
      co_await Refuse(st, status, why, req.version());
      co_return;
    }
    st.expires_never();
    auto ticket = dir_->Enter(room);
    Loop& home = *loops_[ticket->Loop()];
    auto moved = MoveTo(home, st.release_socket());
    if (!moved) {
      base::Logf("{}", moved.error().Text());
      co_return;
    }
    asio::co_spawn(home.ioc,
                   JoinWs(home, std::move(*moved), std::move(req), std::move(remote), std::move(room), role,
                          std::move(ticket)),
                   Detached("ws"));
  }

  Task<> JoinWs(Loop& l, tcp::socket s, http::request<http::empty_body> req, std::string remote,
                std::string room, char role, TicketPtr ticket) {
    if (stopped_) co_return;
    beast::tcp_stream st(std::move(s));
    if (!Claim(l, room, role)) {
      ++refused_;
      co_await Refuse(st, http::status::conflict, "relay: room is busy", req.version());
      co_return;
    }
    auto peer = std::make_unique<WsPeer>(std::move(st), std::move(remote));
    auto* wp = peer.get();
    // The role is held from here so that a second client for it is refused
    // while this one finishes its upgrade.
    auto c = std::make_shared<Conn>(l, std::move(peer), std::move(room), role, std::move(ticket));
    Register(c);
    auto [aec] = co_await wp->Ws().async_accept(req, kTuple);
    if (aec || c->closed) {
      Close(c);
      co_return;
    }
    c->ready = true;
    StartConn(c);
  }

  // A client's key is 16 bytes in Base64; Beast itself only checks that
  // there is one and that it is not longer than that.
  static bool GoodKey(beast::string_view key) {
    auto raw = base::Base64Decode(std::string_view(key.data(), key.size()));
    return raw && raw->size() == 16;
  }

  // "<any prefix>/room/<name>?role=I|R"; an empty result when good.
  static std::string ParseRoomTarget(std::string_view target, std::string& room, char& role) {
    auto u = base::ParseURL(target);
    if (!u) return fmt::format("relay: bad address: {}", u.error());
    std::string_view path = u->raw_path, query = u->raw_query;
    auto at = path.rfind("/room/");
    if (at == std::string_view::npos) return "relay: no room in the address";
    auto seg = path.substr(at + 6);
    if (seg.find('/') != std::string_view::npos) return "relay: no room in the address";
    // The client escapes the room as a path segment and then the whole
    // path once more, so the segment is unescaped twice.
    auto once = base::Unescape(seg, false);
    if (!once) return "relay: bad room name";
    auto name = base::Unescape(*once, false);
    if (!name) return "relay: bad room name";
    if (name->empty() || name->size() > kMaxWsRoom)
      return fmt::format("relay: room must be 1..{} bytes", kMaxWsRoom);
    auto q = base::ParseQuery(query);
    auto it = q.find("role");
    if (it == q.end() || it->second.size() != 1 || (it->second[0] != "I" && it->second[0] != "R")) {
      return "relay: role must be I or R";
    }
    room = *name;
    role = it->second[0][0];
    return "";
  }

  // --- rooms (each touched only from its loop) ---

  static int Slot(char role) { return role == 'I' ? 0 : 1; }

  // Whether a new connection may take `role` in `room`. A role held by a
  // connection that waits for its peer, or by a paired one that is alive,
  // is taken: a live pair is never disturbed. A paired connection that has
  // ended its side, or sent nothing for replace_after (both ends of a link
  // send at least every few seconds), gives the role to the newcomer and
  // its pair ends: a client redials when its link went silent (an outage,
  // a changed address), and its old connection here may look open for
  // minutes, its bytes going nowhere; refusing the redial would keep both
  // ends apart until then.
  bool Claim(Loop& l, const std::string& room, char role) {
    auto it = l.rooms.find(room);
    if (it == l.rooms.end()) return true;
    auto c = it->second.slot[Slot(role)].lock();
    if (!c || c->closed) return true;
    if (!c->pair) return false;
    if (!c->out.eof && base::Clock::now() - c->lastRead < opts_.replace_after) return false;
    ++replaced_;
    base::Logf("relay: room {}: a new {} connection replaces the silent paired one ({} {})", Quote(room),
               role, c->peer->Kind(), c->peer->Remote());
    EndPair(c->pair);
    return true;
  }

  void Register(const std::shared_ptr<Conn>& c) {
    Loop& l = *c->loop;
    l.rooms[c->room].slot[Slot(c->role)] = c;
    ++open_;
    ++l.live;
    // Forget connections that are gone, now and then.
    if (l.conns.size() > 64 && l.conns.size() > 2 * l.live) {
      std::erase_if(l.conns, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
    }
    l.conns.push_back(c);
  }

  static void Unregister(const std::shared_ptr<Conn>& c) {
    auto& rooms = c->loop->rooms;
    auto it = rooms.find(c->room);
    if (it == rooms.end()) return;
    auto& w = it->second.slot[Slot(c->role)];
    if (w.lock() == c) w.reset();
    if (it->second.slot[0].expired() && it->second.slot[1].expired()) rooms.erase(it);
  }

  void Close(const std::shared_ptr<Conn>& c) {
    if (c->closed) return;
    c->closed = true;
    --open_;
    --c->loop->live;
    Unregister(c);
    c->peer->Abort();
    c->wait.cancel();
    c->out.readable.Notify();
    c->out.writable.Notify();
    c->out.pace.cancel();
    c->out.q.clear();
    held_ -= c->out.bytes;
    c->out.bytes = 0;
    if (auto p = c->pair) EndPair(p);
  }

  void EndPair(const std::shared_ptr<Pair>& p) {
    if (p->ended) return;
    p->ended = true;
    p->drop.cancel();
    p->linger.cancel();
    auto a = p->a, b = p->b;
    a->pair.reset();
    b->pair.reset();
    Close(a);
    Close(b);
  }

  void StartConn(const std::shared_ptr<Conn>& c) {
    asio::co_spawn(c->loop->ioc, Reader(c), Detached("reader"));
    if (!TryPair(c)) {
      c->wait.expires_after(opts_.wait_timeout);
      asio::co_spawn(c->loop->ioc, WaitPeer(c), Detached("wait"));
    }
  }

  Task<> WaitPeer(std::shared_ptr<Conn> c) {
    if (c->closed || c->pair) co_return;
    co_await c->wait.async_wait(kTuple);
    if (c->closed || c->pair) co_return;
    ++expired_;
    Close(c);
  }

  bool TryPair(const std::shared_ptr<Conn>& c) {
    Loop& l = *c->loop;
    auto it = l.rooms.find(c->room);
    if (it == l.rooms.end()) return false;
    auto other = it->second.slot[1 - Slot(c->role)].lock();
    if (!other || other->closed || !other->ready || other->pair) return false;
    auto p = std::make_shared<Pair>(l.ioc.get_executor());
    p->a = other;
    p->b = c;
    other->pair = p;
    c->pair = p;
    other->wait.cancel();
    c->wait.cancel();
    ++pairs_;
    auto& i = c->role == 'I' ? c : other;
    auto& r = c->role == 'I' ? other : c;
    base::Logf("relay: paired room {} (I {} {}, R {} {})", Quote(c->room), i->peer->Kind(), i->peer->Remote(),
               r->peer->Kind(), r->peer->Remote());
    asio::co_spawn(l.ioc, Writer(p, other, c), Detached("writer"));
    asio::co_spawn(l.ioc, Writer(p, c, other), Detached("writer"));
    base::Duration d{0};
    if (opts_.drop_max > base::Duration::zero()) {
      std::uniform_int_distribution<long long> dist(opts_.drop_min.count(), opts_.drop_max.count());
      d = base::Duration(dist(l.rng));
    } else if (opts_.drop_every > base::Duration::zero()) {
      d = opts_.drop_every;
    }
    if (d > base::Duration::zero()) {
      p->drop.expires_after(d);
      asio::co_spawn(l.ioc, DropLater(p), Detached("drop"));
    }
    return true;
  }

  Task<> DropLater(std::shared_ptr<Pair> p) {
    if (p->ended) co_return;
    auto [ec] = co_await p->drop.async_wait(kTuple);
    if (ec || p->ended) co_return;
    ++drops_;
    EndPair(p);
  }

  void Held(size_t n) {
    auto now = held_.fetch_add(n) + n;
    auto peak = held_peak_.load();
    while (now > peak && !held_peak_.compare_exchange_weak(peak, now)) {
    }
  }

  // Reads from the connection into its queue, holding at most `buffer`
  // bytes (plus one read) until the other side's writer takes them.
  Task<> Reader(std::shared_ptr<Conn> c) {
    Dir& d = c->out;
    for (;;) {
      if (!c->closed && d.bytes >= opts_.buffer) {
        ++held_back_;
        while (!c->closed && d.bytes >= opts_.buffer) co_await d.writable.Wait();
        --held_back_;
      }
      if (c->closed) co_return;
      Buf buf;
      if (!d.spare.empty()) {
        buf = std::move(d.spare.back());
        d.spare.pop_back();
      } else {
        buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);
      }
      auto [ec, n] = co_await c->peer->ReadSome(asio::buffer(buf.get(), kReadChunk));
      if (c->closed) co_return;
      if (n > 0) {
        c->lastRead = base::Clock::now();
        d.bytes += n;
        Held(n);
        d.q.push_back(Chunk{base::Clock::now(), std::move(buf), n});
        d.readable.Notify();
      } else if (d.spare.size() < kSpareBuffers) {
        d.spare.push_back(std::move(buf));
      }
      if (ec) {
        if (ec == kBadFrame) {
          base::Logf("relay: {} {} broke the framing; closed", c->peer->Kind(), c->peer->Remote());
          Close(c);
          co_return;
        }
        if (!c->pair) {
          // The client left while it waited for its peer.
          Close(c);
          co_return;
        }
        d.eof = true;
        d.readable.Notify();
        co_return;
      }
    }
  }

  // Writes the queue of `from` to `to`: first the paired answer, then the
  // bytes, each no earlier than `delay` after it was read and no faster than
  // `rate`. At the end of `from` the end is passed on; the pair ends when
  // both directions are through, or a while after the first one is.
  Task<> Writer(std::shared_ptr<Pair> p, std::shared_ptr<Conn> from, std::shared_ptr<Conn> to) {
    if (auto ec = co_await to->peer->SendPaired(); ec) {
      EndPair(p);
      co_return;
    }
    Dir& d = from->out;
    for (;;) {
      while (!p->ended && d.q.empty() && !d.eof) co_await d.readable.Wait();
      if (p->ended) co_return;
      if (d.q.empty()) break;  // the end of `from`, everything written
      Chunk ch = std::move(d.q.front());
      d.q.pop_front();
      if (opts_.delay > base::Duration::zero()) {
        d.pace.expires_at(ch.at + opts_.delay);
        co_await d.pace.async_wait(kTuple);
        if (p->ended) co_return;
      }
      size_t off = 0;
      while (off < ch.size) {
        size_t piece = ch.size - off;
        if (opts_.rate > 0) {
          piece = std::min<size_t>(piece, std::max<std::uint64_t>(512, opts_.rate / 50));
          co_await Pace(d, piece);
          if (p->ended) co_return;
        }
        auto ec = co_await to->peer->Write(asio::buffer(ch.data.get() + off, piece));
        if (p->ended) co_return;
        if (ec) {
          EndPair(p);
          co_return;
        }
        off += piece;
      }
      // The bytes left the queue only now: the reader may go on.
      d.bytes -= ch.size;
      held_ -= ch.size;
      if (d.spare.size() < kSpareBuffers) d.spare.push_back(std::move(ch.data));
      d.writable.Notify();
    }
    co_await to->peer->EndWrite();
    if (p->ended) co_return;
    if (++p->dirs_done == 2) {
      EndPair(p);
      co_return;
    }
    // One side has finished; the other gets a while to finish too.
    p->linger.expires_after(opts_.hello_timeout);
    auto [ec] = co_await p->linger.async_wait(kTuple);
    if (!ec) EndPair(p);
  }

  // A token bucket: waits until `n` bytes may go at the configured rate.
  Task<> Pace(Dir& d, size_t n) {
    const double rate = static_cast<double>(opts_.rate);
    const double burst = std::max<double>(static_cast<double>(n), rate / 20);
    auto now = base::Clock::now();
    if (d.refill == base::TimePoint{}) {
      d.refill = now;
      d.tokens = burst;
    }
    d.tokens = std::min(burst, d.tokens + std::chrono::duration<double>(now - d.refill).count() * rate);
    d.refill = now;
    if (d.tokens < static_cast<double>(n)) {
      auto wait = std::chrono::duration<double>((static_cast<double>(n) - d.tokens) / rate);
      d.pace.expires_after(std::chrono::duration_cast<base::Duration>(wait));
      co_await d.pace.async_wait(kTuple);
      now = base::Clock::now();
      d.tokens = std::min(burst, d.tokens + std::chrono::duration<double>(now - d.refill).count() * rate);
      d.refill = now;
    }
    d.tokens -= static_cast<double>(n);
  }

  Options opts_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::shared_ptr<Directory> dir_;
  std::unique_ptr<tcp::acceptor> tcp_acc_, ws_acc_;
  std::string tcp_addr_, ws_addr_;
  std::atomic<std::uint64_t> pairs_{0}, drops_{0}, refused_{0}, replaced_{0}, expired_{0}, open_{0}, held_{0},
      held_back_{0}, held_peak_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace

Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::Start(const Options& opts) {
  if (opts.drop_max < opts.drop_min) return base::Failf("relay: drop bounds are reversed");
  auto s = std::make_unique<ServerImpl>(opts);
  try {
    if (auto st = s->Bind(); !st) return base::Fail(st.error());
    s->Run();
  } catch (const std::exception& e) {
    return base::Failf("relay: {}", e.what());
  }
  return std::unique_ptr<Server>(std::move(s));
}

}  // namespace vantrel::relaysrv
