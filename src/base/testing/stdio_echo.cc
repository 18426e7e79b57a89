// Test helper: copies standard input to standard output through
// StdioStream; exits 1 with the error on standard error when that fails.
#include <cstdio>

#include "base/stdio.h"

int main() {
  auto s = vantrel::base::StdioStream();
  auto r = vantrel::base::Copy(*s, *s);
  if (!r) {
    std::fprintf(stderr, "stdio_echo: %s\n", r.error().Text().c_str());
    return 1;
  }
  return 0;
}
