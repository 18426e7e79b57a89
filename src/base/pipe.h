// An in-memory duplex pipe that behaves like a connected socket pair: each
// end reads what the other wrote, in order, through a bounded buffer per
// direction (a writer blocks while the buffer is full).
//
// - CloseWrite on one end: the other end reads the remaining data, then
//   ErrEOF; the closing end can still read.
// - Close on one end: its own Read/Write fail with ErrClosed from then on;
//   the other end reads what is left, then ErrEOF, and its writes fail with
//   ErrClosedPipe (data it wrote and that was never read is dropped).
#pragma once

#include <utility>

#include "base/stream.h"

namespace vantrel::base {

std::pair<StreamPtr, StreamPtr> Pipe(size_t capacity = 64 * 1024);

}  // namespace vantrel::base
