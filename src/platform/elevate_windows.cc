/*
 * Starts a program through the "runas" verb, waits on its process handle and gives its exit code.
 * Past the limit the caller gets an error, but the started program is not ended.
 */
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include "platform/elevate.h"
#include "platform/winstr_windows.h"

namespace vantrel::platform {

base::Result<int> runElevated(const std::string& file, const std::vector<std::string>& args, bool visible,
                              std::chrono::milliseconds limit) {
  // `info` only points into wfile and params, so both must outlive the ShellExecuteExW call.
  std::wstring wfile = win::wide(file);
  std::wstring params;
  for (const auto& a : args) win::appendQuoted(params, win::wide(a));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The first flag asks for the process handle waited on below; the second keeps the system's own
  // error boxes away.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = wfile.c_str();
  info.lpParameters = params.empty() ? nullptr : params.c_str();
  info.nShow = visible ? SW_SHOWNORMAL : SW_HIDE;
  if (!ShellExecuteExW(&info)) {
    DWORD e = GetLastError();
    if (e == ERROR_CANCELLED) return base::Fail(base::Error(kElevationDeclined));
    return base::Failf("no se pudo iniciar {} con permiso de administrador (error {})", file, e);
  }
  if (info.hProcess == nullptr) return 0;
  // INFINITE would wait without end, so larger limits stop one below it; a negative limit becomes
  // 0.
  auto ms = limit.count() <= 0          ? 0
            : limit.count() >= INFINITE ? INFINITE - 1
                                        : static_cast<DWORD>(limit.count());
  DWORD w = WaitForSingleObject(info.hProcess, ms);
  if (w != WAIT_OBJECT_0) {
    CloseHandle(info.hProcess);
    return base::Fail(base::Error(kElevationTooLong));
  }
  DWORD code = 0;
  BOOL ok = GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  if (!ok) return base::Failf("{}: no se supo cómo terminó (error {})", file, GetLastError());
  return static_cast<int>(code);
}

}  // namespace vantrel::platform
