// Name lookup for Dial that its context can end. The OS lookup blocks and
// cannot be interrupted on any OS, so it runs on a worker of a small
// resolver (a few threads it owns and joins when the process ends); the
// dialer waits for the answer or its context, whichever comes first. A
// lookup the dialer gave up on finishes on its worker and is dropped. IP
// literals are answered at once, without a worker.
// Internal to the net package (and its tests).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "net/socket_os.h"

namespace vantrel::net {

using LookupFn =
    std::function<base::Result<std::vector<os::Addr>>(const std::string& host, std::uint16_t port)>;

// The addresses to dial for host; fails with ctx's error (ErrCanceled,
// ErrDeadlineExceeded) as soon as ctx is done.
base::Result<std::vector<os::Addr>> ResolveForDial(const base::ContextPtr& ctx, const std::string& host,
                                                   std::uint16_t port);

// Tests: replaces the OS lookup of names (not IP literals); an empty fn
// restores it. Returns the previous one.
LookupFn SetLookupForTesting(LookupFn fn);

}  // namespace vantrel::net
