/*
 * Turns Ctrl+C, Ctrl+Break and closing the console into one manual-reset event, which the console
 * handler sets and WaitForInterrupt blocks on, creating it first if CatchInterrupts has not run.
 */
#include <windows.h>

#include "platform/interrupt.h"

namespace vantrel::platform {

namespace {
HANDLE interrupted = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (interrupted) ::SetEvent(interrupted);
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

void CatchInterrupts() {
  if (!interrupted) interrupted = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void WaitForInterrupt() {
  if (!interrupted) CatchInterrupts();
  ::WaitForSingleObject(interrupted, INFINITE);
}

}  // namespace vantrel::platform
