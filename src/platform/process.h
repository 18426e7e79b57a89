// Child processes with pipes to their standard streams, started without a
// window (the helper program and the tools the shell runs).
//
// The three streams are the child's standard input (write to it; Close ends
// its input), output and error (read them; end of stream once the child and
// everything it started have closed them). Each may be used from its own
// task. Wait and Kill may be called from any task; a killed or ended child
// is never confused with another process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace vantrel::platform {

class Child {
 public:
  virtual ~Child();
  // Starts `exe` (a full path) with `args`; the child inherits this
  // process's environment and no other open handle. On Windows it gets no
  // window (CREATE_NO_WINDOW).
  static base::Result<std::unique_ptr<Child>> Start(const std::string& exe,
                                                    const std::vector<std::string>& args);

  virtual base::StreamPtr In() = 0;
  virtual base::StreamPtr Out() = 0;
  virtual base::StreamPtr Err() = 0;
  // Waits until the child has ended: success for exit code 0, otherwise an
  // error such as "exit status 2" or "signal: killed". Later calls give the
  // same answer at once.
  virtual base::Status Wait() = 0;
  // The exit code once Wait has returned; -1 for a child ended by a signal
  // or by Kill.
  virtual int ExitCode() = 0;
  // Ends the child at once, if it is still running.
  virtual void Kill() = 0;
};

// The full path of the running program; empty when it cannot be found.
std::string ExecutablePath();

}  // namespace vantrel::platform
