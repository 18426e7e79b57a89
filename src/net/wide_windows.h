// UTF-8 and the UTF-16 text of the Windows API (WinHTTP takes and gives
// UTF-16). Only the Windows backends of this package include this.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::net {

// UTF-8 to UTF-16; "" for text that does not convert.
std::wstring Wide(std::string_view s);
// UTF-16 to UTF-8; "" for text that does not convert.
std::string Narrow(std::wstring_view s);

}  // namespace vantrel::net
