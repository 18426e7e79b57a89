#include "stdio.h"

namespace vantrel::linktool {

void BinaryStdio() {}

}  // namespace vantrel::linktool
