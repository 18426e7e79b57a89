// What the Windows desktop and install backends share: the install folder's
// icon file, and waiting for another program's top-level window.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>

namespace vantrel::platform::win {

// LOCALAPPDATA\Programs\Vantrel\Vantrel.ico; empty when LOCALAPPDATA is unset.
std::wstring iconPathW();

// The top-level window titled `title` (any class), waiting up to `limit`
// for one to appear; nullptr when none did.
HWND findWindowWithin(const wchar_t* title, std::chrono::milliseconds limit);

}  // namespace vantrel::platform::win
