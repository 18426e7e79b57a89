// Standard input and output as byte streams, in binary mode.
#pragma once

#include "base/stream.h"

namespace vantrel::linktool {

// Puts the standard streams in binary mode where the C library has a text
// mode (Windows).
void BinaryStdio();

// Reads standard input; writes standard output and flushes every write.
base::StreamPtr StdinStream();
base::StreamPtr StdoutStream();

}  // namespace vantrel::linktool
