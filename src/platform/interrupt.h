// Ending a console program by Ctrl+C (or, on Linux, SIGTERM).
#pragma once

namespace vantrel::platform {

// Call first in main, before any thread starts: interrupts are then kept
// for WaitForInterrupt instead of ending the process at once, and a write to
// a closed pipe fails instead of ending the process.
void CatchInterrupts();
// Blocks until the user interrupts the program.
void WaitForInterrupt();

}  // namespace vantrel::platform
