#include "mux/testing/thread_fault.h"

namespace vantrel::threadfault {

bool Supported() { return false; }
FailThreads::FailThreads(int) {}
FailThreads::~FailThreads() = default;

}  // namespace vantrel::threadfault
