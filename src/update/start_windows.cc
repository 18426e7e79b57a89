// Starting the new copy on Windows: CreateProcessW in the executable's
// folder. Only the standard handles are handed over (a listening socket
// inherited by the new copy would keep its port from it).
#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/winstr_windows.h"
#include "update/updater.h"

namespace vantrel::update {

namespace {

using platform::win::appendQuoted;
using platform::win::wide;

// GetStdHandle gives null or INVALID_HANDLE_VALUE when there is no usable handle. A handle that
// GetHandleInformation cannot query counts as not inheritable too, so it stays out of the list.
bool inheritable(HANDLE h) {
  DWORD flags = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetHandleInformation(h, &flags) &&
         (flags & HANDLE_FLAG_INHERIT) != 0;
}

}  // namespace

// Passes the inheritable standard handles through an explicit handle list. With no such handle, or
// when the list cannot be set up, the program is started with inheritance off.
base::Status StartProgram(const std::string& exe, const std::vector<std::string>& args,
                          const std::string& dir) {
  std::wstring wexe = wide(exe), wdir = wide(dir), cmd;
  appendQuoted(cmd, wexe);
  for (const auto& a : args) appendQuoted(cmd, wide(a));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  HANDLE std3[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                    GetStdHandle(STD_ERROR_HANDLE)};
  HANDLE list[3];
  DWORD n = 0;
  for (HANDLE h : std3) {
    // Output and error may be one and the same handle; it is entered once, since the list must not
    // hold duplicates.
    if (inheritable(h) && std::find(list, list + n, h) == list + n) list[n++] = h;
  }
  // The attribute list lives in this buffer and points at list, so both must last until
  // DeleteProcThreadAttributeList.
  std::vector<char> attrs;
  DWORD flags = 0;
  BOOL inherit = FALSE;
  if (n > 0) {
    SIZE_T size = 0;
    // Without a buffer this call fails as expected and only reports the size needed.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrs.resize(size);
    auto* al = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
    if (InitializeProcThreadAttributeList(al, 1, 0, &size) &&
        UpdateProcThreadAttribute(al, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, n * sizeof(HANDLE), nullptr,
                                  nullptr)) {
      si.lpAttributeList = al;
      si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      si.StartupInfo.hStdInput = std3[0];
      si.StartupInfo.hStdOutput = std3[1];
      si.StartupInfo.hStdError = std3[2];
      flags |= EXTENDED_STARTUPINFO_PRESENT;
      // A handle list takes effect only with inheritance switched on, which it then narrows to its
      // entries.
      inherit = TRUE;
    }
  }
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(wexe.c_str(), cmd.data(), nullptr, nullptr, inherit, flags, nullptr,
                           wdir.empty() ? nullptr : wdir.c_str(), &si.StartupInfo, &pi);
  // Read before the clean-up calls, which may overwrite the last error.
  DWORD err = ok ? 0 : GetLastError();
  if (si.lpAttributeList) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return base::Failf("start {}: error {}", exe, err);
  // Closing these handles does not end the new process.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

long CurrentPid() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace vantrel::update
