// Child programs for the benchmark: started with pipes on their standard
// input and output, and their context switches counted over all threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace vantrel::bench {

class Child {
 public:
  // Starts argv[0] (a path) with standard input and output on pipes and
  // standard error thrown away.
  static base::Result<Child> Start(const std::vector<std::string>& argv);
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();  // ends the program (SIGTERM) and waits for it

  // Writes all of buf to its standard input.
  base::Status WriteAll(base::ByteSpan buf);
  // Reads exactly buf.size() bytes of its standard output.
  base::Status ReadFull(base::MutableByteSpan buf);
  // Reads one line of its standard output, without the line feed.
  base::Result<std::string> ReadLine();
  // Context switches summed over its threads: the voluntary ones (a thread
  // blocked and was woken again) and all, with the preemptions of a busy
  // machine.
  struct Switches {
    std::uint64_t voluntary = 0, involuntary = 0;
    std::uint64_t all() const { return voluntary + involuntary; }
  };
  base::Result<Switches> ContextSwitches() const;
  // CPU time it has used so far, user and system, over all threads.
  base::Result<double> CpuSeconds() const;

 private:
  Child() = default;
  int pid_ = -1, in_ = -1, out_ = -1;
};

}  // namespace vantrel::bench
