// Test support: makes the creation of threads fail, to show that a package
// turns that into an error instead of letting std::system_error escape.
#pragma once

namespace vantrel::threadfault {

// True where thread creation can be made to fail (a Linux build without
// sanitizers, whose runtimes start threads their own way); tests skip
// otherwise.
bool Supported();

// While it lives, the first `allow` threads started still start and every
// later one fails.
class FailThreads {
 public:
  explicit FailThreads(int allow = 0);
  ~FailThreads();
  FailThreads(const FailThreads&) = delete;
  FailThreads& operator=(const FailThreads&) = delete;
};

}  // namespace vantrel::threadfault
