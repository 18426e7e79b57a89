// The desktop program's place on the user's desktop: screen scaling, one
// running copy, message boxes, waiting for a previous copy, and the window
// that shows the local page.
//
// Windows: a named mutex per session, MessageBoxW, the page in Microsoft
// Edge's app mode (else the default browser). Elsewhere: a lock file in the
// data folder, messages on standard error, the page in a browser's app mode
// (else the system's opener).
#pragma once

#include <string>
#include <string_view>

namespace vantrel::platform {

// Tells the system that the program draws for the screen's real scale
// (per-monitor aware on Windows). Does nothing where there is no such notion.
void setDPIAware();

// Makes sure only one copy of the program runs. True: this is the only copy
// (what proves it is held until the process ends). False: another copy runs
// and was brought to the front where the system allows it; this copy should
// end with status 0. `dataDir` is the data folder this copy uses; where the
// check is a lock file, it is kept there (Windows uses the session-wide
// mutex "Local\Vantrel-App-1" and ignores it). Any failure of the check
// itself lets the program run.
bool singleInstance(const std::string& dataDir);

// Waits at most 30 seconds for the process whose decimal id is `pid` to end
// (the updater's "--wait-pid="). Returns at once when `pid` is not a
// positive number or names no running process.
void waitForProcess(std::string_view pid);

// Flags of `message`, as Windows' message boxes take them.
inline constexpr unsigned kMessageError = 16;          // error icon, OK
inline constexpr unsigned kMessageQuestionYesNo = 36;  // question icon, Yes and No
inline constexpr unsigned kMessageInfo = 64;           // information icon, OK
// The button `message` gives for Yes.
inline constexpr int kMessageYes = 6;

// A message for the user with `title`, `text` (UTF-8) and `flags`; gives the
// button pressed. Without a desktop to show it on (or on systems without
// message boxes) the text goes to standard error and the answer is OK (1);
// a question is then answered No (7).
int message(const std::string& title, const std::string& text, unsigned flags);

// The program cannot go on: `text` to the log's standard error and in a
// message box titled "Vantrel" with the error icon, then the process ends
// with status 1.
[[noreturn]] void fatal(const std::string& text);

// Shows the page at `address` in the program's window (title "Vantrel",
// 1120 x 760 where the browser takes a size), with the browser's own data in
// "webview" inside `dataDir`, and returns when the user has closed it. When
// no window of our own could be opened and the page went to the default
// browser instead, it returns once the program is interrupted (the program
// keeps serving the page until then).
void runWindow(const std::string& address, const std::string& dataDir);

}  // namespace vantrel::platform
