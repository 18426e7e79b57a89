/*
 * Builds the paths of the Windows USB/IP tools from the Program Files folder or a given root, as
 * UTF-8 strings. FindUSBTools doesn't look at the disk; FileExists does that.
 */
#include <windows.h>

#include <filesystem>

#include "platform/usbtools.h"

namespace vantrel::platform {

namespace {

std::string envUTF8(const wchar_t* name) {
  // With no buffer the call returns the size including the terminating null, and 0 when the
  // variable is unset.
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring w(n, L'\0');
  n = GetEnvironmentVariableW(name, w.data(), n);
  // The second call returns the length without the null, so a five-character value goes from 6 to
  // 5.
  w.resize(n);
  int m = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(m > 0 ? m : 0), '\0');
  if (m > 0)
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), m, nullptr, nullptr);
  return out;
}

}  // namespace

std::string ProgramFilesDir() {
  // A 32-bit process sees the 32-bit folder in "ProgramFiles"; the tools
  // are 64-bit.
  for (const wchar_t* name : {L"ProgramW6432", L"ProgramFiles"}) {
    if (auto v = envUTF8(name); !v.empty()) return v;
  }
  return "C:\\Program Files";
}

USBTools FindUSBTools(const std::string& root) {
  std::string pf = root.empty() ? ProgramFilesDir() : root;
  USBTools t;
  t.windows = true;
  t.server = pf + "\\usbipd-win\\usbipd.exe";
  t.client = pf + "\\USBip\\usbip.exe";
  return t;
}

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // The u8string makes the path read as UTF-8, not in the system's code page.
  auto p = std::filesystem::path(std::u8string(path.begin(), path.end()));
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace vantrel::platform
