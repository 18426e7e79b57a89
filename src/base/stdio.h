// The process's standard input and output as one byte stream: Read takes
// from standard input, Write goes to standard output, unbuffered and in
// binary. Programs that speak a protocol on their standard streams (the
// helper program) serve it on this.
//
// Close closes both; unlike a socket it may not end a Read that another
// thread is blocked in, so a server on it should end by the peer closing
// its side. On POSIX systems a write to a standard output whose reader is
// gone fails with an error instead of raising SIGPIPE.
#pragma once

#include "base/stream.h"

namespace vantrel::base {

StreamPtr StdioStream();

}  // namespace vantrel::base
