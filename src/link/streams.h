// Two small stream helpers that the shop session and the technician
// connection share: joining two byte streams both ways, and the goodbye
// exchange on a "bye" stream.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"

namespace vantrel::link {

// Copies a→b and b→a at the same time (one direction on a task of its own,
// the other on the caller's). When a direction ends (end of stream or an
// error) it closes the write side of its destination where the destination
// has one (mux streams, TCP connections), else the whole destination, so
// the other side learns of the end and can finish its own direction.
// Returns when both directions have ended, after closing both streams. When
// no task can be started, both streams are closed at once.
void pipe(const base::StreamPtr& a, const base::StreamPtr& b);

// Opens a stream on the link; what Link::Open or a mux session's Open does.
using StreamOpener = std::function<base::Result<base::StreamPtr>(std::string_view service)>;

inline constexpr base::Duration kByeWait = std::chrono::seconds(3);

// Tells the other side that this side ends: opens a "bye" stream, writes
// `text` (possibly empty) and half-closes it, then waits until the other
// side ends the stream or `wait` passes, and closes it. A failed open does
// nothing.
void sendBye(const StreamOpener& open, std::string_view text, base::Duration wait = kByeWait);

// The receiving side of a goodbye: reads at most `limit` bytes until the
// end of the stream and returns them (what was read before an error too).
std::string readBye(base::Stream& s, size_t limit = 512);

}  // namespace vantrel::link
