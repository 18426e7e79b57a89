// The time-limit test's state: the library's transport with limits of a
// fraction of a second, where the library waits seconds.
#include "transport.h"

namespace vantrel::j2534dll {

State& St() {
  static State* st = new State(Limits{
      .helloMs = 300,
      .openMs = 300,
      .callMs = 300,
      .closeMs = 300,
      .writeMarginMs = 1000,
      .writeCapMs = 2500,
  });
  return *st;
}

}  // namespace vantrel::j2534dll
