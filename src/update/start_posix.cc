// Starting the new copy on POSIX systems (where the updater runs only in
// tests): posix_spawn with the standard streams and nothing else open.
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/spawn_posix.h"
#include "update/updater.h"

extern char** environ;

namespace vantrel::update {

base::Status StartProgram(const std::string& exe, const std::vector<std::string>& args,
                          const std::string& dir) {
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // Sockets and files of this process (the listening ports above all) stay
  // here.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  platform::posix::FreshSignals attr;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, attr.Get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Failf("start {}: {}", exe, std::strerror(rc));
  return {};
}

long CurrentPid() { return static_cast<long>(::getpid()); }

}  // namespace vantrel::update
