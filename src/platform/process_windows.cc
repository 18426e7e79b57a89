/*
 * Starts a child process joined to three pipes and wraps it in a winChild, which owns the process
 * handle and one pipeEnd per stream. Start holds startMu from the making of the inheritable
 * handles until this process has closed its copies of the child's ends. Each pipeEnd counts the
 * calls between enter and leave, so that its handle is not closed under a running call. Wait
 * stores its result under mu_, while Kill takes no lock and so can end a child that another thread
 * is waiting for.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "platform/process.h"
#include "platform/winstr_windows.h"

namespace vantrel::platform {

namespace {

using win::appendQuoted;
using win::wide;

// This side's end of a pipe to a child: a named pipe opened for
// overlapped I/O, so that Close ends a call in flight (and a read of a pipe
// that something the child started still holds open never outlives the
// stream). The child's end is an ordinary blocking handle.
class pipeEnd final : public base::Stream {
 public:
  explicit pipeEnd(HANDLE h) : h_(h), cancel_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~pipeEnd() override {
    if (h_ != nullptr) CloseHandle(h_);
    if (cancel_ != nullptr) CloseHandle(cancel_);
  }

  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    auto h = enter();
    if (!h) return base::Fail(base::ErrClosed);
    if (buf.empty()) return leave(size_t{0});
    // DWORD has 32 bits, so a larger size_t would be cut off. The cap of 1 MiB also means that a
    // read may return less than the buffer holds.
    DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1 << 20));
    DWORD n = 0, e = 0;
    if (!io(*h, false, buf.data(), want, &n, &e)) {
      // Looked at before the error code, so a call that fails after Close gives ErrClosed whatever
      // error the system reports.
      if (closedNow()) return leave(base::Fail(base::ErrClosed));
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF || e == ERROR_PIPE_NOT_CONNECTED)
        return leave(base::Fail(base::ErrEOF));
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
      // At most 1 MiB goes out per call, so 2.5 MiB takes at least three, each starting at done.
      DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - done, 1 << 20));
      DWORD n = 0, e = 0;
      if (!io(*h, true, const_cast<std::uint8_t*>(buf.data()) + done, want, &n, &e)) {
        if (closedNow()) return leave(base::Fail(base::ErrClosed));
        if (e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA || e == ERROR_PIPE_NOT_CONNECTED)
          return leave(base::Fail(base::ErrClosedPipe));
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
    SetEvent(cancel_);
    // A call still in io uses the handle, so closing it is then left to the last leave; the value
    // of a closed handle can be given to a new object.
    if (busy_ == 0) {
      CloseHandle(h_);
      h_ = nullptr;
    }
    return {};
  }

 private:
  // One overlapped read or write, waited for until it completes or Close
  // cancels it.
  bool io(HANDLE h, bool write, std::uint8_t* data, DWORD len, DWORD* n, DWORD* err) {
    // The system may write to ov and the buffer until the operation has finished, so each path
    // below either started none or waits for its end before returning.
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr) {
      *err = GetLastError();
      return false;
    }
    BOOL ok = write ? WriteFile(h, data, len, nullptr, &ov) : ReadFile(h, data, len, nullptr, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) {
      *err = GetLastError();
      CloseHandle(ov.hEvent);
      return false;
    }
    // When both are signalled, WaitForMultipleObjects reports the lower index, so a finished
    // transfer is not cancelled.
    HANDLE ws[2] = {ov.hEvent, cancel_};
    if (WaitForMultipleObjects(2, ws, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIoEx(h, &ov);
    // CancelIoEx only asks for cancellation; waiting here (TRUE) keeps ov alive until the system
    // is done with it. A transfer that completes before the cancel takes hold still succeeds.
    ok = GetOverlappedResult(h, &ov, n, TRUE);
    if (!ok) *err = GetLastError();
    CloseHandle(ov.hEvent);
    return ok;
  }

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
  HANDLE cancel_;
  int busy_ = 0;
  bool closed_ = false;
};

// A pipe whose `ours` end is overlapped and stays in this process, and
// whose `theirs` end is inheritable, for the child: `inbound` when the
// child writes into it.
bool makePipe(bool inbound, HANDLE* ours, HANDLE* theirs) {
  static std::atomic<unsigned> serial{0};
  std::wstring name = L"\\\\.\\pipe\\vantrel-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(serial.fetch_add(1));
  *ours = CreateNamedPipeW(name.c_str(),
                           (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                               FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                           65536, 65536, 0, nullptr);
  if (*ours == INVALID_HANDLE_VALUE) {
    *ours = nullptr;
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  *theirs =
      CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0, &sa, OPEN_EXISTING, 0, nullptr);
  if (*theirs == INVALID_HANDLE_VALUE) {
    *theirs = nullptr;
    CloseHandle(*ours);
    *ours = nullptr;
    return false;
  }
  return true;
}

class winChild final : public Child {
 public:
  winChild(HANDLE proc, HANDLE in, HANDLE out, HANDLE err)
      : proc_(proc),
        in_(std::make_shared<pipeEnd>(in)),
        out_(std::make_shared<pipeEnd>(out)),
        err_(std::make_shared<pipeEnd>(err)) {}
  ~winChild() override {
    // Both calls need the process handle, so it is closed last. Without Kill, Wait would block
    // until the child ended by itself.
    Kill();
    (void)Wait();
    CloseHandle(proc_);
  }

  base::StreamPtr In() override { return in_; }
  base::StreamPtr Out() override { return out_; }
  base::StreamPtr Err() override { return err_; }

  base::Status Wait() override {
    // Held for the whole wait, so another caller of Wait or ExitCode blocks until the child ends
    // and then finds the result stored.
    std::lock_guard lk(mu_);
    if (!result_) {
      WaitForSingleObject(proc_, INFINITE);
      DWORD code = 0;
      GetExitCodeProcess(proc_, &code);
      // The system's exit code is unsigned: 0xC0000005 becomes -1073741819 here but 3221225477 in
      // the error text.
      code_ = killed_ ? -1 : static_cast<int>(code);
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

  int ExitCode() override {
    std::lock_guard lk(mu_);
    return code_;
  }

  void Kill() override {
    // The handle stays open until this object goes, so it always names this
    // child, running or not.
    killed_ = TerminateProcess(proc_, 1) != 0 || killed_;
  }

 private:
  HANDLE proc_;
  std::mutex mu_;
  // Atomic, as Kill sets it without mu_, which Wait may be holding. A later TerminateProcess that
  // fails leaves it true.
  std::atomic<bool> killed_{false};
  std::optional<base::Status> result_;
  int code_ = -1;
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
  // Null marks a handle not made yet, so after a partial failure closeAll closes just the ones
  // that exist.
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
  // CreateProcessW may modify its command line, so it gets this writable string. The program's
  // path comes first, as the child's argument zero.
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
  // The child holds its own copies. With outW or errW still open here, reads of its output would
  // not see the end after it exits.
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
    // A path that does not fit returns the buffer size, so n equal to it means cut off: 260
    // characters then grow to 520 and the call is repeated.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // This first call only measures. The length is passed explicitly, so no terminator is counted.
  int len =
      WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(buf.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len > 0 ? len : 0), '\0');
  if (len > 0)
    WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(buf.size()), out.data(), len, nullptr,
                        nullptr);
  return out;
}

}  // namespace vantrel::platform
