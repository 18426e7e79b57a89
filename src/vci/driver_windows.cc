#include <windows.h>

#include <string>

#include "base/strings.h"
#include "vci/driver_os.h"

namespace vantrel::vci::os {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w, size_t len) {
  if (len == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
  return s;
}

std::string systemText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string s = n > 0 ? narrow(buf, n) : std::string();
  if (buf != nullptr) LocalFree(buf);
  s = std::string(base::TrimSpace(s));
  while (!s.empty() && s.back() == '.') s.pop_back();
  if (s.empty()) s = "error " + std::to_string(code);
  return s;
}

// A string value of the key: REG_SZ or REG_EXPAND_SZ (not expanded) of
// non-zero size, read up to its first zero and trimmed; anything else (a
// missing value, another type, an empty one) is the empty text.
std::string regString(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) return {};
  // Room for a value without its terminating zero, and one that grew.
  std::wstring buf(size / sizeof(wchar_t) + 2, L'\0');
  DWORD got = static_cast<DWORD>((buf.size() - 1) * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) != ERROR_SUCCESS)
    return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  size_t chars = std::min<size_t>(got / sizeof(wchar_t), buf.size() - 1);
  size_t end = 0;
  while (end < chars && buf[end] != L'\0') ++end;
  return std::string(base::TrimSpace(narrow(buf.data(), end)));
}

}  // namespace

base::Result<std::vector<regDevice>> installedDevices() {
  std::vector<regDevice> out;
  HKEY root = nullptr;
  // The helper is a 32-bit program: it sees the 32-bit view, where 32-bit
  // drivers register. The flag says so also for a 64-bit build of it.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\PassThruSupport.04.04", 0, KEY_READ | KEY_WOW64_32KEY,
                    &root) != ERROR_SUCCESS) {
    return out;
  }
  for (DWORD i = 0; i < 256; ++i) {
    wchar_t name[256];
    DWORD len = 256;
    if (RegEnumKeyExW(root, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY sub = nullptr;
    if (RegOpenKeyExW(root, name, 0, KEY_READ | KEY_WOW64_32KEY, &sub) != ERROR_SUCCESS) continue;
    regDevice r;
    r.Dev.ID = narrow(name, len);
    r.Dev.Name = regString(sub, L"Name");
    r.Dev.Vendor = regString(sub, L"Vendor");
    r.library = regString(sub, L"FunctionLibrary");
    RegCloseKey(sub);
    if (r.Dev.Name.empty()) r.Dev.Name = r.Dev.ID;
    if (!r.library.empty()) out.push_back(std::move(r));
  }
  RegCloseKey(root);
  return out;
}

void enterFolder(const std::string& path) {
  std::wstring w = wide(path);
  if (auto slash = w.find_last_of(L"\\/"); slash != std::wstring::npos) {
    SetCurrentDirectoryW(w.substr(0, slash).c_str());  // a failure is ignored
  }
}

std::expected<void*, loadFailure> loadLibrary(const std::string& path) {
  std::wstring w = wide(path);
  // The altered search path only for a path with a folder (it is undefined
  // for a bare name, which is looked for as the system looks for libraries).
  bool hasFolder = path.find_first_of("/\\") != std::string::npos;
  HMODULE h = LoadLibraryExW(w.c_str(), nullptr, hasFolder ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (h == nullptr) {
    DWORD code = GetLastError();
    if (code == ERROR_BAD_EXE_FORMAT) return std::unexpected(loadFailure(loadFailure::kWrongWidth, path, ""));
    return std::unexpected(loadFailure(loadFailure::kDidntLoad, path, systemText(code)));
  }
  return reinterpret_cast<void*>(h);
}

void* symbol(void* library, const char* name, int argBytes) {
  auto lib = static_cast<HMODULE>(library);
  if (auto p = GetProcAddress(lib, name)) return reinterpret_cast<void*>(p);
#ifndef _WIN64
  // Some vendors export only the decorated __stdcall names.
  for (const char* prefix : {"", "_"}) {
    std::string decorated = std::string(prefix) + name + "@" + std::to_string(argBytes);
    if (auto p = GetProcAddress(lib, decorated.c_str())) return reinterpret_cast<void*>(p);
  }
#else
  (void)argBytes;
#endif
  return nullptr;
}

}  // namespace vantrel::vci::os
