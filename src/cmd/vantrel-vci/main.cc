/*
 * Passes the arguments after the program name and the standard streams to the helper, flushing
 * each error line to stderr at once.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "base/stdio.h"
#include "cmd/vantrel-vci/helper.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto io = vantrel::base::StdioStream();
  return vantrel::vcihelper::Run(args, *io, [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
  });
}
