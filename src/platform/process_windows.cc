#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "platform/process.h"

namespace vantrel::platform {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument as the C runtime splits a command line back into argv.
void appendQuoted(std::wstring& cmd, const std::wstring& a) {
  if (!cmd.empty()) cmd += L' ';
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += a;
    return;
  }
  cmd += L'"';
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"')
      cmd.append(slashes * 2 + 1, L'\\');
    else
      cmd.append(slashes, L'\\');
    slashes = 0;
    cmd += c;
  }
  cmd.append(slashes * 2, L'\\');
  cmd += L'"';
}

// One end of an anonymous pipe. A call in flight is cancelled by Close; the
// handle is closed once no call is using it.
class pipeEnd final : public base::Stream {
 public:
  explicit pipeEnd(HANDLE h) : h_(h) {}
  ~pipeEnd() override {
    if (h_ != nullptr) CloseHandle(h_);
  }

  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    auto h = enter();
    if (!h) return base::Fail(base::ErrClosed);
    if (buf.empty()) return leave(size_t{0});
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1 << 20));
    if (!ReadFile(*h, buf.data(), want, &n, nullptr)) {
      DWORD e = GetLastError();
      if (closedNow()) return leave(base::Fail(base::ErrClosed));
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return leave(base::Fail(base::ErrEOF));
      return leave(base::Failf("read from the child: error {}", e));
    }
    if (n == 0) return leave(base::Fail(base::ErrEOF));
    return leave(static_cast<size_t>(n));
  }

  base::Result<size_t> Write(base::ByteSpan buf) override {
    auto h = enter();
    if (!h) return base::Fail(base::ErrClosed);
    size_t done = 0;
    while (done < buf.size()) {
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - done, 1 << 20));
      if (!WriteFile(*h, buf.data() + done, want, &n, nullptr)) {
        DWORD e = GetLastError();
        if (closedNow()) return leave(base::Fail(base::ErrClosed));
        if (e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA) return leave(base::Fail(base::ErrClosedPipe));
        return leave(base::Failf("write to the child: error {}", e));
      }
      done += n;
    }
    return leave(buf.size());
  }

  base::Status Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ErrClosed);
    closed_ = true;
    if (busy_ == 0) {
      CloseHandle(h_);
      h_ = nullptr;
    } else {
      CancelIoEx(h_, nullptr);
    }
    return {};
  }

 private:
  std::optional<HANDLE> enter() {
    std::lock_guard lk(mu_);
    if (closed_) return std::nullopt;
    ++busy_;
    return h_;
  }
  template <typename T>
  T leave(T v) {
    std::lock_guard lk(mu_);
    if (--busy_ == 0 && closed_ && h_ != nullptr) {
      CloseHandle(h_);
      h_ = nullptr;
    }
    return v;
  }
  bool closedNow() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  std::mutex mu_;
  HANDLE h_;
  int busy_ = 0;
  bool closed_ = false;
};

class winChild final : public Child {
 public:
  winChild(HANDLE proc, HANDLE in, HANDLE out, HANDLE err)
      : proc_(proc),
        in_(std::make_shared<pipeEnd>(in)),
        out_(std::make_shared<pipeEnd>(out)),
        err_(std::make_shared<pipeEnd>(err)) {}
  ~winChild() override {
    Kill();
    (void)Wait();
    CloseHandle(proc_);
  }

  base::StreamPtr In() override { return in_; }
  base::StreamPtr Out() override { return out_; }
  base::StreamPtr Err() override { return err_; }

  base::Status Wait() override {
    std::lock_guard lk(mu_);
    if (!result_) {
      WaitForSingleObject(proc_, INFINITE);
      DWORD code = 0;
      GetExitCodeProcess(proc_, &code);
      if (code == 0) {
        result_ = base::Status{};
      } else if (killed_) {
        result_ = base::Failf("signal: killed");
      } else {
        result_ = base::Failf("exit status {}", code);
      }
    }
    return *result_;
  }

  void Kill() override {
    // The handle stays open until this object goes, so it always names this
    // child, running or not.
    killed_ = TerminateProcess(proc_, 1) != 0 || killed_;
  }

 private:
  HANDLE proc_;
  std::mutex mu_;
  std::atomic<bool> killed_{false};
  std::optional<base::Status> result_;
  base::StreamPtr in_, out_, err_;
};

// Pipe ends are made inheritable only while one child is created, so no
// child inherits the pipes of another started at the same time.
std::mutex startMu;

}  // namespace

Child::~Child() = default;

base::Result<std::unique_ptr<Child>> Child::Start(const std::string& exe,
                                                  const std::vector<std::string>& args) {
  std::lock_guard lk(startMu);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inR = nullptr, inW = nullptr, outR = nullptr, outW = nullptr, errR = nullptr, errW = nullptr;
  auto closeAll = [&] {
    for (HANDLE h : {inR, inW, outR, outW, errR, errW}) {
      if (h != nullptr) CloseHandle(h);
    }
  };
  if (!CreatePipe(&inR, &inW, &sa, 0) || !CreatePipe(&outR, &outW, &sa, 0) ||
      !CreatePipe(&errR, &errW, &sa, 0)) {
    DWORD e = GetLastError();
    closeAll();
    return base::Failf("start {}: pipes: error {}", exe, e);
  }
  // This side's ends stay here.
  SetHandleInformation(inW, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);

  std::wstring wexe = wide(exe);
  std::wstring cmd;
  appendQuoted(cmd, wexe);
  for (const auto& a : args) appendQuoted(cmd, wide(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = inR;
  si.hStdOutput = outW;
  si.hStdError = errW;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(wexe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi)) {
    DWORD e = GetLastError();
    closeAll();
    return base::Failf("start {}: error {}", exe, e);
  }
  CloseHandle(pi.hThread);
  CloseHandle(inR);
  CloseHandle(outW);
  CloseHandle(errW);
  return std::unique_ptr<Child>(new winChild(pi.hProcess, inW, outR, errR));
}

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  int len =
      WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(buf.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len > 0 ? len : 0), '\0');
  if (len > 0)
    WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(buf.size()), out.data(), len, nullptr,
                        nullptr);
  return out;
}

}  // namespace vantrel::platform
