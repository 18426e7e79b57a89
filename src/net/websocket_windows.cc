// The WebSocket client on WinHTTP (system proxy and certificates).
//
// WinHTTP runs in asynchronous mode: every operation is started here and
// completed by the status callback on one of WinHTTP's threads, which hands
// the result to the waiting caller. That way a context or Close can end any
// wait by closing the handle, which plain blocking WinHTTP calls do not
// reliably allow. One send, one receive and one close may be pending at
// once.
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/log.h"
#include "net/websocket.h"

namespace vantrel::net {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kCloseGrace = 1s;
constexpr size_t kMessageChunk = 16 * 1024;

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const wchar_t* w, size_t len) {
  if (len == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
  return s;
}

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

// One pending operation's result.
struct Op {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  DWORD err = 0;
  DWORD bytes = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;

  void Reset() {
    std::lock_guard lk(mu);
    done = false;
    err = 0;
    bytes = 0;
  }
  void Finish(DWORD e, DWORD n, WINHTTP_WEB_SOCKET_BUFFER_TYPE t = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) {
    std::lock_guard lk(mu);
    err = e;
    bytes = n;
    type = t;
    done = true;
    cv.notify_all();
  }
  // Waits until done, or until `stop` (checked on every wake) says to give up.
  bool Wait(const std::function<bool()>& stop = nullptr) {
    std::unique_lock lk(mu);
    for (;;) {
      if (done) return true;
      if (stop && stop()) return false;
      cv.wait_for(lk, std::chrono::milliseconds(stop ? 20 : 1000));
    }
  }
  void Poke() { cv.notify_all(); }
};

// What the callback reaches through the handles' context value. It must
// outlive every handle that carries it: it keeps itself alive until the last
// of them reported HANDLE_CLOSING (a closed handle may still be busy for a
// while under some WinHTTP versions).
struct State {
  std::shared_ptr<State> keep;
  std::atomic<int> handles{0};

  std::atomic<HINTERNET> request{nullptr}, ws{nullptr};
  Op req;    // the request phase: send, headers, body reads
  Op recv, send, close;
  base::Signal request_gone, ws_gone;
  std::atomic<bool> ws_closed{false};
  // The buffer of ReadMessage, which may be left to a receive that was
  // given up: it must live as long as the handle.
  std::vector<std::uint8_t> msg_buf;

  void CloseWs() {
    HINTERNET h = ws.load();
    if (h && !ws_closed.exchange(true)) WinHttpCloseHandle(h);
  }
};

void CALLBACK OnStatus(HINTERNET h, DWORD_PTR ctx, DWORD status, LPVOID info, DWORD len) {
  auto* st = reinterpret_cast<State*>(ctx);
  if (!st) return;
  bool is_ws = h == st->ws.load();
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      if (!WinHttpReceiveResponse(h, nullptr)) st->req.Finish(GetLastError(), 0);
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      st->req.Finish(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      if (is_ws) {
        auto* s = static_cast<WINHTTP_WEB_SOCKET_STATUS*>(info);
        st->recv.Finish(0, s->dwBytesTransferred, s->eBufferType);
      } else {
        st->req.Finish(0, len);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      if (is_ws) st->send.Finish(0, static_cast<WINHTTP_WEB_SOCKET_STATUS*>(info)->dwBytesTransferred);
      break;
    case WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE:
      // The peer answered the close: nothing more to wait for.
      st->close.Finish(0, 0);
      st->CloseWs();
      break;
    case WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE:
      // Our close is out; the peer's answer ends a pending receive, or the
      // grace time ends the handle.
      st->close.Finish(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      if (is_ws) {
        auto* r = static_cast<WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info);
        DWORD e = r->AsyncResult.dwError ? r->AsyncResult.dwError : ERROR_WINHTTP_CONNECTION_ERROR;
        switch (r->Operation) {
          case WINHTTP_WEB_SOCKET_SEND_OPERATION:
            st->send.Finish(e, 0);
            break;
          case WINHTTP_WEB_SOCKET_RECEIVE_OPERATION:
            st->recv.Finish(e, 0);
            break;
          default:
            st->close.Finish(e, 0);
            st->CloseWs();
            break;
        }
      } else {
        auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
        st->req.Finish(r->dwError ? r->dwError : ERROR_WINHTTP_CONNECTION_ERROR, 0);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      if (is_ws) {
        // Whatever was pending is over.
        st->recv.Finish(ERROR_WINHTTP_OPERATION_CANCELLED, 0);
        st->send.Finish(ERROR_WINHTTP_OPERATION_CANCELLED, 0);
        st->close.Finish(ERROR_WINHTTP_OPERATION_CANCELLED, 0);
        st->ws_gone.Fire();
      } else if (h == st->request.load()) {
        st->req.Finish(ERROR_WINHTTP_OPERATION_CANCELLED, 0);
        st->request_gone.Fire();
      } else {
        break;
      }
      if (--st->handles == 0) {
        // The last use of st: it may go now.
        std::shared_ptr<State> drop = std::move(st->keep);
      }
      break;
    default:
      break;
  }
}

class WinHttpWs final : public WebSocket {
 public:
  WinHttpWs() : st_(std::make_shared<State>()) {}

  ~WinHttpWs() override {
    (void)StartClose(kWsNormal, "");
    // Give the close handshake its time, so that the peer learns why.
    if (st_->ws.load()) st_->ws_gone.Wait(kCloseGrace + 500ms);
    CloseRequest();
    if (connect_) WinHttpCloseHandle(connect_);
    if (session_) WinHttpCloseHandle(session_);
  }

  base::Status Connect(const base::ContextPtr& ctx, const WsTarget& t) {
    session_ = WinHttpOpen(L"vantrel", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!session_) {
      session_ = WinHttpOpen(L"vantrel", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
    if (!session_) return base::Failf("{}", WinHttpText(GetLastError()));
    if (WinHttpSetStatusCallback(session_, OnStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      return base::Failf("set callback: {}", WinHttpText(GetLastError()));
    }
    connect_ = WinHttpConnect(session_, Wide(t.host).c_str(), t.port, 0);
    if (!connect_) return base::Failf("{}", WinHttpText(GetLastError()));
    HINTERNET req = WinHttpOpenRequest(connect_, L"GET", Wide(t.target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       WINHTTP_FLAG_ESCAPE_DISABLE | (t.tls ? WINHTTP_FLAG_SECURE : 0));
    if (!req) return base::Failf("{}", WinHttpText(GetLastError()));
    st_->request = req;
    st_->keep = st_;
    ++st_->handles;
    DWORD_PTR ctxval = reinterpret_cast<DWORD_PTR>(st_.get());
    WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &ctxval, sizeof ctxval);
    if (!WinHttpSetOption(req, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
      return base::Failf("upgrade option: {}", WinHttpText(GetLastError()));
    }
    auto ctx_done = [&] { return ctx && ctx->IsDone(); };
    auto reg = ctx ? ctx->OnDone([this] { st_->req.Poke(); }) : base::Context::Registration();
    st_->req.Reset();
    if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            reinterpret_cast<DWORD_PTR>(st_.get()))) {
      return base::Failf("{}", WinHttpText(GetLastError()));
    }
    if (!st_->req.Wait(ctx_done)) return Cancelled(ctx);
    if (st_->req.err) return base::Failf("{}", WinHttpText(st_->req.err));

    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return base::Failf("status: {}", WinHttpText(GetLastError()));
    }
    if (status != 101) {
      wchar_t text[128] = {};
      DWORD tsize = sizeof text;
      std::string reason;
      if (WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, text, &tsize,
                              WINHTTP_NO_HEADER_INDEX)) {
        reason = Narrow(text, tsize / sizeof(wchar_t));
      }
      std::string body = ReadSomeBody(req, ctx_done);
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
      std::string head = reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
      if (!body.empty()) return base::Failf("HTTP {}: {}", head, body);
      return base::Failf("HTTP {}", head);
    }
    HINTERNET ws = WinHttpWebSocketCompleteUpgrade(req, reinterpret_cast<DWORD_PTR>(st_.get()));
    if (!ws) return base::Failf("upgrade: {}", WinHttpText(GetLastError()));
    ++st_->handles;
    st_->ws = ws;
    CloseRequest();
    return {};
  }

  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    if (buf.empty()) return 0;
    std::lock_guard rl(read_mu_);
    for (;;) {
      if (closed_) return base::Fail(base::ErrClosed);
      if (read_err_) return base::Fail(*read_err_);
      auto chunk = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
      auto r = Receive(buf.data(), chunk, nullptr);
      if (!r) return base::Fail(r.error());
      if (IsText(st_->recv.type)) {
        read_err_ = base::Error("websocket: unexpected text message");
        (void)StartClose(kWsUnsupportedData, "binary messages only");
        return base::Fail(*read_err_);
      }
      if (*r > 0) return *r;
    }
  }

  base::Result<WsMessage> ReadMessage(const base::ContextPtr& ctx, size_t limit) override {
    std::lock_guard rl(read_mu_);
    WsMessage m;
    auto reg = ctx ? ctx->OnDone([this] { st_->recv.Poke(); }) : base::Context::Registration();
    auto& buf = st_->msg_buf;
    buf.resize(kMessageChunk);
    for (;;) {
      if (closed_) return base::Fail(base::ErrClosed);
      if (read_err_) return base::Fail(*read_err_);
      size_t want = std::min(kMessageChunk, limit + 1 - std::min(limit, m.data.size()));
      auto r = Receive(buf.data(), static_cast<DWORD>(want), ctx);
      if (!r) return base::Fail(r.error());
      auto type = st_->recv.type;
      m.type = IsText(type) ? WsType::kText : WsType::kBinary;
      m.data.insert(m.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
      if (m.data.size() > limit) {
        read_err_ = base::Error(ErrWsMessageTooBig);
        return base::Fail(*read_err_);
      }
      if (type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE || type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) {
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
    HINTERNET ws = st_->ws.load();
    st_->send.Reset();
    auto bt = type == WsType::kText ? WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE
                                    : WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
    DWORD e = WinHttpWebSocketSend(ws, bt, const_cast<std::uint8_t*>(data.data()), static_cast<DWORD>(data.size()));
    if (e == NO_ERROR) {
      st_->send.Wait();
      e = st_->send.err;
    }
    if (e != NO_ERROR) {
      if (closed_) return base::Fail(base::ErrClosed);
      write_err_ = base::Errorf("websocket: write: {}", WinHttpText(e));
      return base::Fail(*write_err_);
    }
    return {};
  }

  base::Status Close() override { return StartClose(kWsNormal, ""); }

  base::Status CloseWith(std::uint16_t code, std::string_view reason) override {
    auto st = StartClose(code, reason);
    st_->ws_gone.Wait(kCloseGrace + 500ms);
    return st;
  }

  std::optional<std::pair<std::uint16_t, std::string>> PeerClose() const override {
    std::lock_guard lk(peer_mu_);
    return peer_close_;
  }

 private:
  static bool IsText(WINHTTP_WEB_SOCKET_BUFFER_TYPE t) {
    return t == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE || t == WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE;
  }

  base::Status Cancelled(const base::ContextPtr& ctx) {
    CloseRequest();
    return base::Fail(ctx->Err().error());
  }

  void CloseRequest() {
    HINTERNET r = st_->request.load();
    if (r && !request_closed_.exchange(true)) WinHttpCloseHandle(r);
  }

  std::string ReadSomeBody(HINTERNET req, const std::function<bool()>& stop) {
    std::string body;
    char buf[256];
    while (body.size() < 200) {
      st_->req.Reset();
      if (!WinHttpReadData(req, buf, sizeof buf, nullptr)) break;
      if (!st_->req.Wait(stop) || st_->req.err || st_->req.bytes == 0) break;
      body.append(buf, st_->req.bytes);
    }
    if (body.size() > 200) body.resize(200);
    return body;
  }

  // One receive into p; on a close from the peer, ErrEOF.
  base::Result<size_t> Receive(void* p, DWORD n, const base::ContextPtr& ctx) {
    HINTERNET ws = st_->ws.load();
    st_->recv.Reset();
    DWORD e = WinHttpWebSocketReceive(ws, p, n, nullptr, nullptr);
    if (e == NO_ERROR) {
      if (!st_->recv.Wait([&] { return ctx && ctx->IsDone(); })) {
        read_err_ = base::Errorf("websocket: read abandoned: {}", ctx->Err().error());
        return base::Fail(ctx->Err().error());
      }
      e = st_->recv.err;
    }
    if (closed_) return base::Fail(base::ErrClosed);
    if (e != NO_ERROR) {
      if (e == ERROR_WINHTTP_CONNECTION_ERROR) {
        read_err_ = base::Errorf("websocket: read: connection ended without a close ({})", base::ErrUnexpectedEOF);
      } else {
        read_err_ = base::Errorf("websocket: read: {}", WinHttpText(e));
      }
      return base::Fail(*read_err_);
    }
    if (st_->recv.type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
      USHORT code = 0;
      char reason[128] = {};
      DWORD got = 0;
      if (WinHttpWebSocketQueryCloseStatus(ws, &code, reason, sizeof reason, &got) == NO_ERROR) {
        std::lock_guard lk(peer_mu_);
        peer_close_ = std::pair<std::uint16_t, std::string>(code, std::string(reason, got));
      }
      read_err_ = base::ErrEOF;
      return base::Fail(base::ErrEOF);
    }
    return static_cast<size_t>(st_->recv.bytes);
  }

  // Sends the close; the handle is closed once the peer answered or the
  // grace time passed, which ends every pending operation.
  base::Status StartClose(std::uint16_t code, std::string_view reason) {
    if (close_started_.exchange(true)) return base::Fail(base::ErrClosed);
    closed_ = true;
    HINTERNET ws = st_->ws.load();
    if (!ws) return {};
    std::string r(reason.substr(0, 123));
    st_->close.Reset();
    DWORD e = WinHttpWebSocketClose(ws, code, r.empty() ? nullptr : r.data(), static_cast<DWORD>(r.size()));
    if (e != NO_ERROR) {
      // A close cannot start while the peer's close is being received, for
      // instance: tell the peer with a shutdown instead.
      e = WinHttpWebSocketShutdown(ws, code, r.empty() ? nullptr : r.data(), static_cast<DWORD>(r.size()));
    }
    if (e != NO_ERROR) {
      st_->CloseWs();
      return {};
    }
    grace_ = base::Timer(kCloseGrace, [st = st_] { st->CloseWs(); });
    return {};
  }

  std::shared_ptr<State> st_;
  HINTERNET session_ = nullptr, connect_ = nullptr;
  std::atomic<bool> request_closed_{false};
  std::mutex read_mu_, write_mu_;
  std::optional<base::Error> read_err_, write_err_;
  std::atomic<bool> closed_{false}, close_started_{false};
  base::Timer grace_;
  mutable std::mutex peer_mu_;
  std::optional<std::pair<std::uint16_t, std::string>> peer_close_;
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
