// The HTTP client on Windows: WinHTTP in asynchronous mode, so that the
// system's proxy settings and certificate store apply. WinHTTP's own
// time-outs do not bound every wait (under Wine the wait for the answer's
// head is not bounded by them), so the whole-request deadline is kept here:
// at the deadline the request handle is closed, which ends whatever is under
// way; the last callback for a closed handle is HANDLE_CLOSING.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "net/http_client.h"
#include "net/http_client_common.h"
#include "net/http_url.h"
#include "net/wide_windows.h"

namespace vantrel::net {

namespace {

bool IsTimeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT; }

std::string CodeText(DWORD code) {
  const char* what = nullptr;
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      what = "name not resolved";
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      what = "connection refused or unreachable";
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      what = "connection reset";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
      what = "TLS failure";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      what = "invalid server answer";
      break;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      what = "cancelled";
      break;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      what = "timed out";
      break;
    case ERROR_WINHTTP_INVALID_URL:
      what = "invalid URL";
      break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      what = "unsupported scheme";
      break;
    default:
      break;
  }
  if (what) return fmt::format("{} (winhttp {})", what, code);
  return fmt::format("winhttp error {}", code);
}

class Job {
 public:
  Job(const HttpClientOptions& opt, const HttpClientRequest& req) : opt_(opt), req_(req) {}

  ~Job() {
    if (connect_) WinHttpCloseHandle(connect_);
    if (session_) WinHttpCloseHandle(session_);
  }

  base::Result<HttpClientResponse> Run(const Url& url) {
    const auto deadline = base::Clock::now() + opt_.timeout;
    session_ = WinHttpOpen(Wide(kUserAgent).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!session_) {
      session_ = WinHttpOpen(Wide(kUserAgent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
    if (!session_) return Failure("open", GetLastError());
    // WinHTTP's own limits are the whole-request time-out too: closing the
    // handle at the deadline does not end a receive that Wine's worker is
    // blocked in, but its receive time-out does.
    int ms = static_cast<int>(std::clamp<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(opt_.timeout).count(), 1, 0x7fffffff));
    WinHttpSetTimeouts(session_, ms, ms, ms, ms);
    if (WinHttpSetStatusCallback(session_, &Job::Callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      return Failure("open", GetLastError());
    }
    connect_ = WinHttpConnect(session_, Wide(url.host).c_str(), url.port, 0);
    if (!connect_) return Failure("connect", GetLastError());
    const bool https = url.scheme == "https";
    request_ = WinHttpOpenRequest(connect_, Wide(req_.method).c_str(), Wide(url.target).c_str(), nullptr,
                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                  (https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE);
    if (!request_) return Failure("connect", GetLastError());
    open_ = true;
    ++refs_;  // released by the request handle's HANDLE_CLOSING
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request_, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    // Cookies are the caller's business: WinHTTP neither keeps nor adds any.
    // One request per connection, as on Linux.
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    WinHttpSetTimeouts(request_, ms, ms, ms, ms);
    DWORD response_ms = static_cast<DWORD>(ms);
    WinHttpSetOption(request_, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms, sizeof response_ms);

    std::string headers;
    for (const auto& [name, value] : req_.headers.All()) {
      if (!ValidHeader(name, value)) continue;
      if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") || EqualFold(name, "Connection") ||
          EqualFold(name, "Transfer-Encoding")) {
        continue;
      }
      headers += name + ": " + value + "\r\n";
    }
    wheaders_ = Wide(headers);
    // WinHTTP reads the body while the send is under way, which may outlast
    // Run: the job keeps its own copy.
    body_ = req_.body;
    stage_ = "connect";
    BOOL ok = WinHttpSendRequest(request_, wheaders_.c_str(), static_cast<DWORD>(wheaders_.size()),
                                 body_.empty() ? WINHTTP_NO_REQUEST_DATA : body_.data(),
                                 static_cast<DWORD>(body_.size()), static_cast<DWORD>(body_.size()),
                                 reinterpret_cast<DWORD_PTR>(this));
    if (!ok) {
      Finish(GetLastError());
    }

    // Wait for the end, the deadline or the caller's context.
    base::Context::Registration reg;
    if (req_.ctx) {
      reg = req_.ctx->OnDone([this] {
        std::lock_guard<std::recursive_mutex> lk(mu_);
        cv_.notify_all();
      });
    }
    {
      std::unique_lock<std::recursive_mutex> lk(mu_);
      for (;;) {
        if (finished_) break;
        if (req_.ctx && req_.ctx->IsDone()) {
          canceled_ = true;
          break;
        }
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && !finished_) {
          timed_out_ = true;
          break;
        }
      }
    }
    reg.Reset();
    CloseRequest();
    {
      // After a whole answer HANDLE_CLOSING follows at once. A request that
      // is given up (deadline, context) does not wait for it: under Wine
      // closing the handle does not end a receive that is under way, so
      // the callback comes only when the server answers or WinHTTP's own
      // time-out ends the receive. The job is left to that callback, which
      // is told not to touch the caller's request any more.
      std::unique_lock<std::recursive_mutex> lk(mu_);
      if (!timed_out_ && !canceled_) cv_.wait_for(lk, std::chrono::seconds(5), [&] { return closed_; });
      finished_ = true;
      if (timed_out_) return base::Fail(TransportError(req_, stage_.load(), base::ErrTimeout));
      if (canceled_) return base::Fail(TransportError(req_, stage_.load(), base::ErrCanceled));
      if (sink_err_) return base::Fail(*sink_err_);
      if (code_ != 0) return Failure(stage_.load(), code_);
      return std::move(resp_);
    }
  }

  // Drops one owner; the last one deletes the job.
  void Release() {
    if (--refs_ == 0) delete this;
  }

 private:
  base::Result<HttpClientResponse> Failure(const char* stage, DWORD code) {
    if (IsTimeout(code)) return base::Fail(TransportError(req_, stage, base::ErrTimeout));
    return base::Fail(TransportError(req_, stage, base::Error(CodeText(code))));
  }

  void CloseRequest() {
    HINTERNET h = nullptr;
    {
      std::lock_guard<std::recursive_mutex> lk(mu_);
      if (!open_) return;
      open_ = false;
      h = request_;
    }
    WinHttpCloseHandle(h);
  }

  // Ends the exchange (code 0: success); the waiting thread then closes the
  // request handle.
  void Finish(DWORD code) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    FinishLocked(code);
  }
  void FinishLocked(DWORD code) {
    if (finished_) return;
    finished_ = true;
    code_ = code;
    cv_.notify_all();
  }

  bool Stopped() {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    return finished_ || timed_out_ || canceled_;
  }

  void OnHeaders() {
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return Finish(GetLastError());
    }
    std::lock_guard<std::recursive_mutex> lk(mu_);
    if (finished_) return;
    resp_.status = static_cast<int>(status);
    DWORD bytes = 0;
    WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                        &bytes, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && bytes > 0) {
      std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
      if (WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                              raw.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(bytes / sizeof(wchar_t));
        std::string text = Narrow(raw);
        size_t pos = text.find("\r\n");  // past the status line
        while (pos != std::string::npos) {
          size_t start = pos + 2;
          size_t end = text.find("\r\n", start);
          std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
          pos = end;
          auto colon = line.find(':');
          if (line.empty() || colon == std::string::npos) continue;
          std::string value = line.substr(colon + 1);
          while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
          while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
          resp_.headers.Add(line.substr(0, colon), value);
        }
      }
    }
    stage_ = "read";
    sink_.emplace(opt_.max_body, req_.on_body, resp_);
    if (!WinHttpQueryDataAvailable(request_, nullptr)) FinishLocked(GetLastError());
  }

  void OnData(DWORD available) {
    if (available == 0) return Finish(0);
    if (Stopped()) return;
    DWORD want = std::min<DWORD>(available, sizeof buf_);
    if (!WinHttpReadData(request_, buf_, want, nullptr)) Finish(GetLastError());
  }

  void OnRead(DWORD n) {
    // The body goes to the caller's sink under the lock, so that it never
    // runs once Run has returned.
    std::lock_guard<std::recursive_mutex> lk(mu_);
    if (finished_ || timed_out_ || canceled_) return;
    if (n == 0) return FinishLocked(0);
    auto more = sink_->Take(std::string_view(buf_, n));
    if (!more) {
      sink_err_ = more.error();
      return FinishLocked(0);
    }
    if (!*more) return FinishLocked(0);  // the limit is reached: the rest is not read
    if (!WinHttpQueryDataAvailable(request_, nullptr)) FinishLocked(GetLastError());
  }

  static void CALLBACK Callback(HINTERNET h, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* job = reinterpret_cast<Job*>(context);
    if (!job) return;
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        if (job->Stopped()) return;
        job->stage_ = "read";
        if (!WinHttpReceiveResponse(h, nullptr)) job->Finish(GetLastError());
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        job->OnHeaders();
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        job->OnData(info ? *static_cast<DWORD*>(info) : 0);
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        job->OnRead(length);
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
        job->Finish(r ? r->dwError : ERROR_WINHTTP_INTERNAL_ERROR);
        break;
      }
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        if (h == job->request_) {
          {
            std::lock_guard<std::recursive_mutex> lk(job->mu_);
            job->closed_ = true;
            job->finished_ = true;
            job->cv_.notify_all();
          }
          job->Release();
        }
        break;
      default:
        break;
    }
  }

  const HttpClientOptions& opt_;
  const HttpClientRequest& req_;
  HINTERNET session_ = nullptr, connect_ = nullptr, request_ = nullptr;
  std::wstring wheaders_;
  std::string body_;
  // Recursive: WinHTTP may call back on the calling thread, inside a call
  // made under the lock.
  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false, finished_ = false, closed_ = false, timed_out_ = false, canceled_ = false;
  std::atomic<int> refs_{1};
  DWORD code_ = 0;
  std::atomic<const char*> stage_{"connect"};
  std::optional<base::Error> sink_err_;
  std::optional<BodySink> sink_;
  HttpClientResponse resp_;
  char buf_[16384];
};

}  // namespace

base::Result<HttpClientResponse> HttpClient::Do(const HttpClientRequest& req) const {
  auto url = ParseUrl(req.url);
  if (!url) return base::Fail(TransportError(req, "url", url.error()));
  if (url->scheme != "http" && url->scheme != "https") {
    return base::Fail(TransportError(req, "url", base::Errorf("unsupported scheme {:?}", url->scheme)));
  }
  if (req.ctx && req.ctx->IsDone()) return base::Fail(TransportError(req, "connect", base::ErrCanceled));
  auto* job = new Job(opt_, req);
  auto result = job->Run(*url);
  job->Release();
  return result;
}

}  // namespace vantrel::net
