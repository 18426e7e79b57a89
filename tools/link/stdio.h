// The operating system's part of vantrel-link: the standard streams as byte
// streams, and the user's interrupts as a signal.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/stream.h"

namespace vantrel::linktool {

// Puts the standard streams in binary mode where the C library has a text
// mode (Windows).
void BinaryStdio();

// Standard input: Read hands on whatever has arrived (at least one byte),
// without waiting for the buffer to fill, so that a short request goes out
// at once. Close ends a Read blocked in another thread (base::ErrClosed)
// and fails where the system cannot end it (some Windows handles); standard
// input itself stays open.
base::StreamPtr StdinStream();
// Standard output: every write is flushed.
base::StreamPtr StdoutStream();

// Fires when the user interrupts the program: SIGINT or SIGTERM on POSIX
// systems, Ctrl-C, Ctrl-Break or closing the console on Windows. Watch it
// before any thread starts: on POSIX systems those signals are blocked in
// every thread and taken by a thread of the watcher's own (sigwait), which
// its destructor ends.
class Interrupts {
 public:
  static base::Result<std::unique_ptr<Interrupts>> Watch();
  virtual ~Interrupts();
  base::Signal& Fired() { return fired_; }

 protected:
  Interrupts() = default;
  base::Signal fired_;
};

}  // namespace vantrel::linktool
