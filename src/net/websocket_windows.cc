// The WebSocket client on WinHTTP (system proxy and certificates).
//
// WinHTTP runs in its blocking mode, each blocking call on a thread of ours:
// the upgrade on a dial thread, receives on a receiving thread that reads
// ahead into a bounded queue, sends on a sending thread. The callers wait
// on those threads, so a context or Close ends any wait at once even where
// closing a WinHTTP handle does not end a blocked call (Wine). The
// asynchronous mode of WinHTTP is not used: with a send and a receive in
// flight together it corrupts frames and the heap under Wine 8.
//
// The handles and the queues live in a shared state that the threads keep
// alive; the last thread out closes the handles. Under Wine closing a handle
// does not end a blocking call on it, so a thread may outlive its object by
// as long as the peer keeps the connection open: the threads belong to a
// process-wide set that joins each once it has ended.
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/tasks.h"
#include "net/websocket.h"
#include "net/wide_windows.h"

namespace vantrel::net {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kCloseGrace = 1s;
// The receiving thread reads ahead at most this much.
constexpr size_t kReadAhead = 256 * 1024;
constexpr DWORD kReceiveChunk = 64 * 1024;
// Bounds for calls that a context cannot end under every WinHTTP: they only
// keep a forgotten dial thread from living for ever.
constexpr int kConnectTimeoutMs = 60000;
constexpr int kSendTimeoutMs = 60000;
constexpr DWORD kResponseTimeoutMs = 70000;

std::string WinHttpText(DWORD err) {
  switch (err) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "connection refused";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection lost";
    case ERROR_WINHTTP_TIMEOUT:
      return "timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "host name not resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "cancelled";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS failure";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "invalid server response";
    default:
      break;
  }
  return fmt::format("winhttp error {}", err);
}

// One piece of what the receiving thread got.
struct Piece {
  enum Kind { kData, kClose, kError } kind = kData;
  bool text = false;
  bool message_end = false;
  base::Bytes data;
  std::uint16_t code = 0;  // kClose
  std::string reason;      // kClose
  DWORD err = 0;           // kError
};

struct Send {
  WsType type = WsType::kBinary;
  base::Bytes data;
  bool shutdown = false;  // a close frame instead of data
  std::uint16_t code = 0;
  std::string reason;
  bool done = false;
  DWORD err = 0;
};

struct Shared {
  HINTERNET session = nullptr, connect = nullptr, request = nullptr, ws = nullptr;

  std::mutex mu;
  std::condition_variable cv;  // every change below is announced here
  // Dial.
  bool dial_done = false;
  std::string dial_error;  // empty: upgraded
  // Receiving.
  std::deque<Piece> pieces;
  size_t queued = 0;
  bool recv_over = false;  // the receiving thread has ended
  // Sending.
  std::deque<std::shared_ptr<Send>> sends;
  bool send_over = false;
  bool stopping = false;    // the object is gone: threads end
  bool ws_closed = false;   // the WebSocket handle was closed early
  bool close_sent = false;  // our close frame is out

  // Under mu: closes the WebSocket handle while a thread may still be
  // blocked on it, which ends the call where WinHTTP allows it. The
  // threads check ws_closed before every call, so none starts on it later.
  void CloseWs() {
    if (ws && !ws_closed) {
      ws_closed = true;
      WinHttpCloseHandle(ws);
    }
  }
  // Under mu: the same for the upgrade request of a dial given up on.
  bool request_closed = false;
  void CloseRequest() {
    if (request && !request_closed) {
      request_closed = true;
      WinHttpCloseHandle(request);
    }
  }

  ~Shared() {
    if (ws && !ws_closed) WinHttpCloseHandle(ws);
    if (request && !request_closed) WinHttpCloseHandle(request);
    if (connect) WinHttpCloseHandle(connect);
    if (session) WinHttpCloseHandle(session);
  }
};

// Runs on the dial thread: the HTTP upgrade, blocking.
std::string Upgrade(Shared& s, const WsTarget& t) {
  s.session = WinHttpOpen(L"vantrel", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  if (!s.session) {
    s.session = WinHttpOpen(L"vantrel", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (!s.session) return WinHttpText(GetLastError());
  s.connect = WinHttpConnect(s.session, Wide(t.host).c_str(), t.port, 0);
  if (!s.connect) return WinHttpText(GetLastError());
  // The target is escaped already: WinHTTP must send it as it is.
  HINTERNET request = WinHttpOpenRequest(s.connect, L"GET", Wide(t.target).c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         WINHTTP_FLAG_ESCAPE_DISABLE | (t.tls ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return WinHttpText(GetLastError());
  {
    // A dial given up on closes the request under the blocking calls below.
    std::lock_guard lk(s.mu);
    s.request = request;
    if (s.stopping) return WinHttpText(ERROR_WINHTTP_OPERATION_CANCELLED);
  }
  // No receive time-out: a link may be quiet for long; the layers above
  // watch it.
  WinHttpSetTimeouts(s.request, 0, kConnectTimeoutMs, kSendTimeoutMs, 0);
  DWORD rto = kResponseTimeoutMs;
  WinHttpSetOption(s.request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &rto, sizeof rto);
  if (!WinHttpSetOption(s.request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
    return "upgrade option: " + WinHttpText(GetLastError());
  }
  if (!WinHttpSendRequest(s.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(s.request, nullptr)) {
    return WinHttpText(GetLastError());
  }
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(s.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return "status: " + WinHttpText(GetLastError());
  }
  if (status != 101) {
    wchar_t text[128] = {};
    DWORD tsize = sizeof text;
    std::string reason;
    if (WinHttpQueryHeaders(s.request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, text, &tsize,
                            WINHTTP_NO_HEADER_INDEX)) {
      reason = Narrow(std::wstring_view(text, tsize / sizeof(wchar_t)));
    }
    std::string body;
    char buf[256];
    DWORD got = 0;
    while (body.size() < 200 && WinHttpReadData(s.request, buf, sizeof buf, &got) && got > 0)
      body.append(buf, got);
    if (body.size() > 200) body.resize(200);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    std::string head = reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
    return body.empty() ? "HTTP " + head : "HTTP " + head + ": " + body;
  }
  HINTERNET ws = WinHttpWebSocketCompleteUpgrade(s.request, 0);
  if (!ws) return "upgrade: " + WinHttpText(GetLastError());
  std::lock_guard lk(s.mu);
  s.ws = ws;
  s.CloseRequest();
  if (s.stopping) return WinHttpText(ERROR_WINHTTP_OPERATION_CANCELLED);
  return "";
}

// The receiving thread: reads ahead until the peer's close, an error or
// the end of the object.
void ReceiveLoop(std::shared_ptr<Shared> s) {
  base::Bytes buf(kReceiveChunk);
  for (;;) {
    {
      std::unique_lock lk(s->mu);
      s->cv.wait(lk, [&] { return s->stopping || s->ws_closed || s->queued < kReadAhead; });
      if (s->stopping || s->ws_closed) break;
    }
    DWORD got = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
    DWORD e = WinHttpWebSocketReceive(s->ws, buf.data(), static_cast<DWORD>(buf.size()), &got, &type);
    Piece p;
    if (e != NO_ERROR) {
      p.kind = Piece::kError;
      p.err = e;
    } else if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
      p.kind = Piece::kClose;
      USHORT code = 0;
      char reason[128] = {};
      DWORD n = 0;
      if (WinHttpWebSocketQueryCloseStatus(s->ws, &code, reason, sizeof reason, &n) == NO_ERROR) {
        p.code = code;
        p.reason.assign(reason, n);
      }
    } else {
      p.text = type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
               type == WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE;
      p.message_end = type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
                      type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
      p.data.assign(buf.begin(), buf.begin() + got);
    }
    bool end = p.kind != Piece::kData;
    {
      std::lock_guard lk(s->mu);
      s->queued += p.data.size();
      s->pieces.push_back(std::move(p));
      if (end) {
        s->recv_over = true;
        // Both closes have passed (or the connection is gone): the
        // connection may go, which the peer waits for.
        if (s->close_sent || e != NO_ERROR) s->CloseWs();
      }
    }
    s->cv.notify_all();
    if (end) return;
  }
  std::lock_guard lk(s->mu);
  s->recv_over = true;
  s->cv.notify_all();
}

// The sending thread: one send at a time, in order; a close frame last.
void SendLoop(std::shared_ptr<Shared> s) {
  for (;;) {
    std::shared_ptr<Send> job;
    {
      std::unique_lock lk(s->mu);
      s->cv.wait(lk, [&] { return !s->sends.empty() || s->stopping || s->ws_closed; });
      if (s->sends.empty() || s->ws_closed) break;
      job = s->sends.front();
    }
    DWORD e;
    if (job->shutdown) {
      e = WinHttpWebSocketShutdown(s->ws, job->code, job->reason.empty() ? nullptr : job->reason.data(),
                                   static_cast<DWORD>(job->reason.size()));
    } else {
      auto bt = job->type == WsType::kText ? WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE
                                           : WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
      e = WinHttpWebSocketSend(s->ws, bt, job->data.data(), static_cast<DWORD>(job->data.size()));
    }
    bool last = job->shutdown || e != NO_ERROR;
    {
      std::lock_guard lk(s->mu);
      job->done = true;
      job->err = e;
      s->sends.pop_front();
      if (job->shutdown && e == NO_ERROR) s->close_sent = true;
      if (last) {
        if (s->recv_over) s->CloseWs();
        // Nothing goes out after a close or a failed send.
        for (auto& rest : s->sends) {
          rest->done = true;
          rest->err = e != NO_ERROR ? e : ERROR_WINHTTP_OPERATION_CANCELLED;
        }
        s->sends.clear();
        s->send_over = true;
      }
    }
    s->cv.notify_all();
    if (last) return;
  }
  std::lock_guard lk(s->mu);
  s->send_over = true;
  s->cv.notify_all();
}

// The threads that make the blocking WinHTTP calls of every WebSocket. Each
// is joined once it has ended (when the next one starts); the set is never
// destroyed, since a call may still be blocked while the process exits.
base::Status StartCalls(std::function<void()> fn) {
  static auto* calls = new base::TaskSet();
  return calls->Start(std::move(fn), [] {});
}

class WinHttpWs final : public WebSocket {
 public:
  WinHttpWs() : s_(std::make_shared<Shared>()) {}

  ~WinHttpWs() override {
    (void)StartClose(kWsNormal, "");
    // Give the close handshake its time, so that the peer learns why.
    WaitEnded(kCloseGrace);
    {
      std::lock_guard lk(s_->mu);
      s_->stopping = true;
      // A peer that never answered leaves a thread blocked: close the
      // handle under it. Where that does not end the call (Wine), the
      // thread ends with the connection and takes the state with it.
      if (connected_ && !(s_->recv_over && s_->send_over)) s_->CloseWs();
    }
    s_->cv.notify_all();
  }

  base::Status Connect(const base::ContextPtr& ctx, const WsTarget& t) {
    auto s = s_;
    auto started = StartCalls([s, t] {
      std::string err = Upgrade(*s, t);
      {
        std::lock_guard lk(s->mu);
        s->dial_error = err;
        s->dial_done = true;
      }
      s->cv.notify_all();
    });
    if (!started) return started;
    auto reg = ctx ? ctx->OnDone([s] {
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    })
                   : base::Context::Registration();
    std::unique_lock lk(s->mu);
    s->cv.wait(lk, [&] { return s->dial_done || (ctx && ctx->IsDone()); });
    if (!s->dial_done) {
      // Closing the request ends its blocking call where WinHTTP allows;
      // elsewhere the dial thread ends in its own time.
      s->stopping = true;
      s->CloseRequest();
      return base::Fail(ctx->Err().error());
    }
    if (!s->dial_error.empty()) return base::Failf("{}", s->dial_error);
    lk.unlock();
    auto recv = StartCalls([s] { ReceiveLoop(s); });
    auto send = recv ? StartCalls([s] { SendLoop(s); }) : recv;
    lk.lock();
    if (!send) {
      // The receiving thread, if it started, ends on the closed handle.
      s->stopping = true;
      s->CloseWs();
      s->cv.notify_all();
      return send;
    }
    connected_ = true;
    return {};
  }

  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    if (buf.empty()) return 0;
    std::lock_guard rl(read_mu_);
    std::unique_lock lk(s_->mu);
    for (;;) {
      s_->cv.wait(lk, [&] { return closed_ || read_err_ || !s_->pieces.empty(); });
      if (closed_) return base::Fail(base::ErrClosed);
      if (read_err_) return base::Fail(*read_err_);
      Piece& p = s_->pieces.front();
      if (p.kind != Piece::kData) return base::Fail(End(p));
      if (p.text) {
        read_err_ = base::Error("websocket: unexpected text message");
        lk.unlock();
        (void)StartClose(kWsUnsupportedData, "binary messages only");
        return base::Fail(*read_err_);
      }
      size_t n = std::min(buf.size(), p.data.size() - offset_);
      std::copy_n(p.data.begin() + static_cast<std::ptrdiff_t>(offset_), n, buf.begin());
      offset_ += n;
      if (offset_ == p.data.size()) Pop();
      if (n > 0) {
        s_->cv.notify_all();
        return n;
      }
    }
  }

  base::Result<WsMessage> ReadMessage(const base::ContextPtr& ctx, size_t limit) override {
    std::lock_guard rl(read_mu_);
    auto s = s_;
    auto reg = ctx ? ctx->OnDone([s] {
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    })
                   : base::Context::Registration();
    WsMessage m;
    std::unique_lock lk(s_->mu);
    for (;;) {
      s_->cv.wait(lk, [&] { return closed_ || read_err_ || !s_->pieces.empty() || (ctx && ctx->IsDone()); });
      if (closed_) return base::Fail(base::ErrClosed);
      if (read_err_) return base::Fail(*read_err_);
      if (s_->pieces.empty()) {
        read_err_ = base::Errorf("websocket: read abandoned: {}", ctx->Err().error());
        return base::Fail(ctx->Err().error());
      }
      Piece& p = s_->pieces.front();
      if (p.kind != Piece::kData) return base::Fail(End(p));
      m.type = p.text ? WsType::kText : WsType::kBinary;
      m.data.insert(m.data.end(), p.data.begin() + static_cast<std::ptrdiff_t>(offset_), p.data.end());
      bool last = p.message_end;
      Pop();
      s_->cv.notify_all();
      if (m.data.size() > limit) {
        read_err_ = base::Error(ErrWsMessageTooBig);
        return base::Fail(*read_err_);
      }
      if (last) return m;
    }
  }

  base::Result<size_t> Write(base::ByteSpan buf) override {
    if (auto st = WriteMessage(WsType::kBinary, buf); !st) return base::Fail(st.error());
    return buf.size();
  }

  base::Status WriteMessage(WsType type, base::ByteSpan data) override {
    std::lock_guard wl(write_mu_);
    auto job = std::make_shared<Send>();
    job->type = type;
    job->data.assign(data.begin(), data.end());
    std::unique_lock lk(s_->mu);
    if (closed_) return base::Fail(base::ErrClosed);
    if (write_err_) return base::Fail(*write_err_);
    if (s_->send_over) return base::Fail(base::Error("websocket: write: connection closed"));
    s_->sends.push_back(job);
    s_->cv.notify_all();
    s_->cv.wait(lk, [&] { return job->done || closed_; });
    if (closed_) return base::Fail(base::ErrClosed);
    if (job->err != NO_ERROR) {
      write_err_ = base::Errorf("websocket: write: {}", WinHttpText(job->err));
      return base::Fail(*write_err_);
    }
    return {};
  }

  base::Status Close() override { return StartClose(kWsNormal, ""); }

  base::Status CloseWith(std::uint16_t code, std::string_view reason) override {
    auto st = StartClose(code, reason);
    WaitEnded(kCloseGrace);
    return st;
  }

  std::optional<std::pair<std::uint16_t, std::string>> PeerClose() const override {
    std::lock_guard lk(s_->mu);
    return peer_close_;
  }

 private:
  // Under s_->mu.
  void Pop() {
    s_->queued -= s_->pieces.front().data.size();
    s_->pieces.pop_front();
    offset_ = 0;
  }

  // Under s_->mu: the error for the end piece p, remembered for later reads.
  base::Error End(const Piece& p) {
    if (p.kind == Piece::kClose) {
      peer_close_ = std::pair<std::uint16_t, std::string>(p.code, p.reason);
      read_err_ = base::ErrEOF;
    } else if (p.err == ERROR_WINHTTP_CONNECTION_ERROR || p.err == ERROR_WINHTTP_INVALID_SERVER_RESPONSE) {
      read_err_ =
          base::Errorf("websocket: read: connection ended without a close ({})", base::ErrUnexpectedEOF);
    } else {
      read_err_ = base::Errorf("websocket: read: {}", WinHttpText(p.err));
    }
    return *read_err_;
  }

  // Waits until the receiving thread is over (the peer answered the close
  // or the connection ended), for at most `limit`.
  void WaitEnded(base::Duration limit) {
    if (!connected_) return;
    std::unique_lock lk(s_->mu);
    s_->cv.wait_for(lk, limit, [&] { return s_->recv_over; });
  }

  // Queues the close frame behind the data already being sent; the
  // handle is closed when the object goes. Blocked reads and writes end
  // at once.
  base::Status StartClose(std::uint16_t code, std::string_view reason) {
    if (close_started_.exchange(true)) return base::Fail(base::ErrClosed);
    {
      std::lock_guard lk(s_->mu);
      closed_ = true;
      if (connected_ && !s_->send_over) {
        auto job = std::make_shared<Send>();
        job->shutdown = true;
        job->code = code;
        job->reason.assign(reason.substr(0, 123));
        s_->sends.push_back(job);
      }
    }
    s_->cv.notify_all();
    return {};
  }

  std::shared_ptr<Shared> s_;
  bool connected_ = false;
  std::mutex read_mu_, write_mu_;
  // Guarded by s_->mu.
  bool closed_ = false;
  size_t offset_ = 0;  // bytes of the front piece already read
  std::optional<base::Error> read_err_, write_err_;
  std::optional<std::pair<std::uint16_t, std::string>> peer_close_;
  std::atomic<bool> close_started_{false};
};

}  // namespace

base::Result<WebSocketPtr> DialWebSocket(const base::ContextPtr& ctx, std::string_view url,
                                         const WsDialOptions& opts) {
  auto t = ParseWsURL(url);
  if (!t) return base::Fail(t.error());
  if (ctx) {
    if (auto e = ctx->Err(); !e) return base::Failf("websocket: dial {}: {}", url, e.error());
  }
  auto ws = std::make_shared<WinHttpWs>();
  if (auto st = ws->Connect(ctx, *t); !st) return base::Failf("websocket: dial {}: {}", url, st.error());
  return WebSocketPtr(ws);
}

}  // namespace vantrel::net
