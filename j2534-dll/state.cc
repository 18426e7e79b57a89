// The library's one state, with its own time limits. Apart from the rest of
// the transport, so that the library's tests can build it with theirs.
#include "transport.h"

namespace vantrel::j2534dll {

State& St() {
  // Thread-safe on first use; never destroyed (nothing runs at unload).
  static State* st = new State(Limits{});
  return *st;
}

}  // namespace vantrel::j2534dll
