// A program for the tool tests: each argument pair is one step, done in
// order: "out TEXT", "err TEXT", "sleep MS", "exit N", and on POSIX systems
// "signals -" (prints which of SIGINT, SIGTERM and SIGPIPE it was started
// with blocked or ignored).
#ifndef _WIN32
#include <signal.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string step = argv[i];
    const char* v = argv[i + 1];
    if (step == "out") {
      std::fputs(v, stdout);
      std::fflush(stdout);
    } else if (step == "err") {
      std::fputs(v, stderr);
      std::fflush(stderr);
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(v)));
    } else if (step == "exit") {
      return std::atoi(v);
    }
#ifndef _WIN32
    else if (step == "signals") {
      sigset_t blocked;
      sigprocmask(SIG_BLOCK, nullptr, &blocked);
      std::string out = "blocked:";
      for (auto [sig, name] : {std::pair{SIGINT, " INT"}, {SIGTERM, " TERM"}, {SIGPIPE, " PIPE"}}) {
        if (sigismember(&blocked, sig)) out += name;
      }
      struct sigaction pipe {};
      sigaction(SIGPIPE, nullptr, &pipe);
      out += pipe.sa_handler == SIG_IGN ? " ignored: PIPE" : " ignored:";
      std::fputs(out.c_str(), stdout);
      std::fflush(stdout);
    }
#endif
  }
  return 0;
}
