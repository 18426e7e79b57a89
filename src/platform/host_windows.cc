/*
 * Reads the DNS host name and converts it from UTF-16 to UTF-8.
 */
#include <windows.h>

#include "platform/host.h"

namespace vantrel::platform {

std::string HostName() {
  wchar_t buf[256] = {};
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n) || n == 0) return "";
  // This call only measures; n leaves out the terminator, so len does too.
  int len = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  if (len <= 0) return "";
  std::string out(static_cast<size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

}  // namespace vantrel::platform
