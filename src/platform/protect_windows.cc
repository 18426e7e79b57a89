#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include "platform/protect.h"

namespace vantrel::platform {

namespace {

base::Error LastError(const char* what) {
  DWORD code = ::GetLastError();
  char* text = nullptr;
  DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string msg = n && text ? std::string(text, n) : std::string();
  if (text) ::LocalFree(text);
  while (!msg.empty() && (msg.back() == '\r' || msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  if (msg.empty()) return base::Errorf("platform: {}: error {}", what, static_cast<unsigned long>(code));
  return base::Errorf("platform: {}: {} (error {})", what, msg, static_cast<unsigned long>(code));
}

// Copies the system's output into our own memory and frees the system's on
// every path.
base::Bytes TakeBlob(DATA_BLOB& out) {
  base::Bytes b(out.pbData, out.pbData + out.cbData);
  if (out.pbData) ::LocalFree(out.pbData);
  out.pbData = nullptr;
  return b;
}

}  // namespace

// User scope (no CRYPTPROTECT_LOCAL_MACHINE): only the same Windows user
// reads the data back.
base::Result<base::Bytes> Protect(base::ByteSpan data) {
  DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return base::Fail(LastError("CryptProtectData"));
  }
  return TakeBlob(out);
}

base::Result<base::Bytes> Unprotect(base::ByteSpan data) {
  if (data.empty()) return base::Failf("empty");
  DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return base::Fail(LastError("CryptUnprotectData"));
  }
  return TakeBlob(out);
}

}  // namespace vantrel::platform
