#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/desktop.h"
#include "platform/interrupt.h"
#include "platform/shell_windows.h"
#include "platform/winstr_windows.h"

namespace vantrel::platform {

namespace fs = std::filesystem;
using win::wide;

namespace win {

namespace {
// The hook's events arrive as messages to the waiting thread: their arrival
// is what wakes it.
void CALLBACK onWindowEvent(HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) {}
}  // namespace

HWND findWindowWithin(const wchar_t* title, std::chrono::milliseconds limit) {
  if (HWND w = FindWindowW(nullptr, title)) return w;
  // Woken by the system whenever a window is shown or renamed, rather than
  // looking again and again.
  HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_NAMECHANGE, nullptr, onWindowEvent, 0,
                                       0, WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
  auto deadline = std::chrono::steady_clock::now() + limit;
  HWND found = nullptr;
  for (;;) {
    if ((found = FindWindowW(nullptr, title)) != nullptr) break;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Without the hook (it can fail), look again at the deadline only.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }
  if (hook) UnhookWinEvent(hook);
  return found;
}

std::wstring iconPathW() {
  const wchar_t* base = _wgetenv(L"LOCALAPPDATA");
  if (base == nullptr || *base == 0) return L"";
  return (fs::path(base) / L"Programs" / L"Vantrel" / L"Vantrel.ico").wstring();
}

}  // namespace win

namespace {

constexpr int kWidth = 1120, kHeight = 760;

// Sends the icon file at 32, 16 and 48 pixels to the window (large, small,
// large); a size that does not load is skipped.
void setWindowIcon(HWND w) {
  std::wstring icon = win::iconPathW();
  if (icon.empty()) return;
  struct {
    int size;
    WPARAM which;
  } const sizes[] = {{32, ICON_BIG}, {16, ICON_SMALL}, {48, ICON_BIG}};
  for (const auto& s : sizes) {
    HANDLE h = LoadImageW(nullptr, icon.c_str(), IMAGE_ICON, s.size, s.size, LR_LOADFROMFILE);
    if (h != nullptr) SendMessageW(w, WM_SETICON, s.which, reinterpret_cast<LPARAM>(h));
  }
}

// Waits until the process behind `w` has ended.
void waitForWindowProcess(HWND w) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  HANDLE p = pid ? OpenProcess(SYNCHRONIZE, FALSE, pid) : nullptr;
  if (p == nullptr) return;
  WaitForSingleObject(p, INFINITE);
  CloseHandle(p);
}

// Starts `exe` with `cmdline` (its own name first); gives the process, or
// nullptr.
HANDLE start(const std::wstring& exe, std::wstring cmdline, bool hidden) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (hidden) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.empty() ? nullptr : exe.c_str(), cmdline.data(), nullptr, nullptr, FALSE,
                      hidden ? CREATE_NO_WINDOW : 0, nullptr, nullptr, &si, &pi))
    return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Edge in app mode, with its own profile in "webview" in the data folder
// (so the launched process is the window's browser and lives as long as
// the window). Gives the process, or nullptr when Edge is not installed.
HANDLE openInEdge(const std::string& address, const std::string& dataDir) {
  for (const wchar_t* var : {L"ProgramFiles(x86)", L"ProgramFiles"}) {
    const wchar_t* base = _wgetenv(var);
    if (base == nullptr || *base == 0) continue;
    fs::path edge = fs::path(base) / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
    std::error_code ec;
    if (!fs::is_regular_file(edge, ec)) continue;
    int x = (GetSystemMetrics(SM_CXSCREEN) - kWidth) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - kHeight) / 2;
    std::wstring cmd;
    win::appendQuoted(cmd, edge.wstring());
    win::appendQuoted(cmd, L"--app=" + wide(address));
    win::appendQuoted(cmd, L"--user-data-dir=" + (fs::path(wide(dataDir)) / L"webview").wstring());
    win::appendQuoted(cmd, L"--window-size=" + std::to_wstring(kWidth) + L"," + std::to_wstring(kHeight));
    win::appendQuoted(
        cmd, L"--window-position=" + std::to_wstring(x < 0 ? 0 : x) + L"," + std::to_wstring(y < 0 ? 0 : y));
    if (HANDLE p = start(edge.wstring(), cmd, false)) return p;
  }
  return nullptr;
}

}  // namespace

void setDPIAware() {
  HMODULE user = GetModuleHandleW(L"user32.dll");
  if (user == nullptr) return;
  using ctxFn = BOOL(WINAPI*)(HANDLE);
  if (auto f = reinterpret_cast<ctxFn>(
          reinterpret_cast<void*>(GetProcAddress(user, "SetProcessDpiAwarenessContext")))) {
    // Per-monitor aware, version 2.
    if (f(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)))) return;
  }
  using oldFn = BOOL(WINAPI*)();
  if (auto f = reinterpret_cast<oldFn>(reinterpret_cast<void*>(GetProcAddress(user, "SetProcessDPIAware"))))
    f();
}

bool singleInstance(const std::string&) {
  HANDLE m = CreateMutexW(nullptr, FALSE, L"Local\\Vantrel-App-1");
  if (m == nullptr) return true;
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    // Held, open, for the rest of the process's life.
    return true;
  }
  CloseHandle(m);
  if (HWND w = win::findWindowWithin(L"Vantrel", std::chrono::milliseconds(3000))) {
    ShowWindow(w, SW_RESTORE);
    SetForegroundWindow(w);
  }
  return false;
}

void waitForProcess(std::string_view pid) {
  if (pid.empty() || pid.size() > 10) return;
  unsigned long long n = 0;
  for (char c : pid) {
    if (c < '0' || c > '9') return;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n == 0 || n > 0xFFFFFFFFull) return;
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(n));
  if (p == nullptr) return;
  WaitForSingleObject(p, 30000);
  CloseHandle(p);
}

int message(const std::string& title, const std::string& text, unsigned flags) {
  return MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), flags);
}

void fatal(const std::string& text) {
  base::LogLine(text);
  std::fprintf(stderr, "Vantrel: %s\n", text.c_str());
  std::fflush(stderr);
  message("Vantrel", text, kMessageError);
  std::exit(1);
}

void runWindow(const std::string& address, const std::string& dataDir) {
  if (HANDLE edge = openInEdge(address, dataDir)) {
    if (HWND w = win::findWindowWithin(L"Vantrel", std::chrono::milliseconds(15000))) setWindowIcon(w);
    WaitForSingleObject(edge, INFINITE);
    CloseHandle(edge);
    // Edge hands the page to a browser of the same profile that still runs
    // and ends at once: the window is then that browser's.
    if (HWND w = FindWindowW(nullptr, L"Vantrel")) waitForWindowProcess(w);
    return;
  }
  // The default browser: the program serves the page until it is ended.
  std::wstring cmd = L"cmd.exe /c start \"\"";
  win::appendQuoted(cmd, wide(address));
  if (HANDLE p = start(L"", cmd, true)) CloseHandle(p);
  base::LogLine("vantrel: no Edge; the page went to the default browser");
  WaitForInterrupt();
}

}  // namespace vantrel::platform
