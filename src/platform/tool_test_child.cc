// A program for the tool tests: each argument pair is one step, done in
// order: "out TEXT", "err TEXT", "sleep MS", "exit N".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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
  }
  return 0;
}
