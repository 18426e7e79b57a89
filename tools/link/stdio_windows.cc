#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "stdio.h"

namespace vantrel::linktool {

void BinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace vantrel::linktool
