/*
 * Runs a benchmark's child program and talks to it over two pipes, with its resource use read from
 * Linux's /proc. Start spawns the process and hands the parent's pipe ends and the pid to a Child,
 * which owns them until its destructor closes the pipes and reaps the process. Reads and writes
 * block, and ReadLine is built on ReadFull. The two counters are cumulative, so the cost of an
 * interval is the difference between two calls.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "procs.h"

extern char** environ;

namespace vantrel::bench {

base::Result<Child> Child::Start(const std::vector<std::string>& argv) {
  int in[2], out[2];
  // Close-on-exec keeps the four original descriptors out of the new program; the copies that dup2
  // makes as 0 and 1 lack the flag and stay open there.
  if (pipe2(in, O_CLOEXEC) != 0) return base::Failf("pipe: {}", std::strerror(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return base::Failf("pipe: {}", std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: while it held out[1] itself, ReadFull would never see
  // end of file after the child exits.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return base::Failf("start {}: {}", argv[0], std::strerror(rc));
  }
  Child c;
  c.pid_ = pid;
  c.in_ = in[1];
  c.out_ = out[0];
  return c;
}

// The source is left with -1 everywhere, so its destructor closes nothing and signals no process.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), in_(std::exchange(o.in_, -1)), out_(std::exchange(o.out_, -1)) {}

Child::~Child() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

base::Status Child::WriteAll(base::ByteSpan buf) {
  while (!buf.empty()) {
    ssize_t n = write(in_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Failf("write: {}", std::strerror(errno));
    buf = buf.subspan(static_cast<size_t>(n));
  }
  return {};
}

base::Status Child::ReadFull(base::MutableByteSpan buf) {
  while (!buf.empty()) {
    ssize_t n = read(out_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Failf("read: {}", std::strerror(errno));
    if (n == 0) return base::Fail(base::ErrUnexpectedEOF);
    buf = buf.subspan(static_cast<size_t>(n));
  }
  return {};
}

base::Result<std::string> Child::ReadLine() {
  std::string line;
  for (;;) {
    // One byte per read, so nothing past the line feed is consumed and a following ReadFull starts
    // at the right place.
    std::uint8_t c;
    if (auto st = ReadFull({&c, 1}); !st) return base::Fail(st.error());
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
}

base::Result<double> Child::CpuSeconds() const {
  auto path = "/proc/" + std::to_string(pid_) + "/stat";
  std::ifstream f(path);
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the name, which is in parentheses and may hold spaces:
  // utime and stime are the 14th and 15th fields of the line.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return base::Failf("{}: unreadable", path);
  // For "42 (a b) S 1 ...", skipping the parenthesis and the space leaves "S 1 ...", whose first
  // word is field 3; hence the loop starts at 3.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  if (!rest) return base::Failf("{}: unreadable", path);
  // Both times are in clock ticks: at 100 ticks per second, 200 + 50 gives 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

base::Result<Child::Switches> Child::ContextSwitches() const {
  Switches sum;
  std::error_code ec;
  auto dir = std::filesystem::path("/proc") / std::to_string(pid_) / "task";
  for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      // Matching at the start of the line matters, since "nonvoluntary_ctxt_switches:" also
      // contains the shorter name.
      bool voluntary = line.starts_with("voluntary_ctxt_switches:");
      if (voluntary || line.starts_with("nonvoluntary_ctxt_switches:")) {
        std::uint64_t n = std::stoull(line.substr(line.find(':') + 1));
        (voluntary ? sum.voluntary : sum.involuntary) += n;
      }
    }
  }
  if (ec) return base::Failf("{}: {}", dir.string(), ec.message());
  return sum;
}

}  // namespace vantrel::bench
