/*
 * Loads a library by its UTF-8 path through the wide Windows API and looks up its exports. Load
 * converts the path with wide; on failure systemText turns the system's error code into words,
 * with narrow bringing them back to UTF-8.
 */
#include <windows.h>

#include <string>

#include "library.h"

namespace vantrel::j2534tool {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  // The first call only measures. With an explicit length no terminator is counted, so w gets
  // exactly n characters.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w, int len) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

std::string systemText(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text, so the buffer argument is really the
  // address of buf, and LocalFree must release it.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string s = n > 0 ? narrow(buf, static_cast<int>(n)) : std::string();
  if (buf != nullptr) LocalFree(buf);
  // System messages end in a full stop and a line break, which would spoil a one-line error.
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  if (s.empty()) s = "error " + std::to_string(code);
  return s;
}

}  // namespace

base::Result<Library> Library::Load(const std::string& path) {
  std::wstring w = wide(path);
  // With a folder in the path, the library's own dependencies are looked
  // for beside it first, as vendors install them.
  bool hasFolder = path.find_first_of("/\\") != std::string::npos;
  HMODULE h = LoadLibraryExW(w.c_str(), nullptr, hasFolder ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (h == nullptr) {
    // Read first, since a later API call can overwrite the thread's last error.
    DWORD code = GetLastError();
    if (code == ERROR_BAD_EXE_FORMAT) {
      return base::Failf(
          "{} is built for the other processor width: a 32-bit library needs the 32-bit "
          "vantrel-j2534, a 64-bit one the 64-bit vantrel-j2534",
          path);
    }
    return base::Failf("{} didn't load: {}", path, systemText(code));
  }
  return Library(reinterpret_cast<void*>(h));
}

void* Library::Symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace vantrel::j2534tool
