// Feeds arbitrary bytes to the USB/IP import check: it must accept only a
// whole import request for the allowed bus id, and never crash or read past
// what it was given.
#include <cstdint>
#include <cstdlib>

#include "shop/usbip.h"
#include "base/pipe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace vantrel;
  auto [w, r] = base::Pipe(size + 1);
  (void)base::WriteAll(*w, base::ByteSpan(data, size));
  (void)w->CloseWrite();
  auto got = shop::checkUSBIPImport(*r, "1-4");
  if (got) {
    // Only an import (0x8003) of version 0x0111 for "1-4" passes, whole.
    if (got->size() != 40 || size < 40 || (*got)[0] != 0x01 || (*got)[1] != 0x11 || (*got)[2] != 0x80 ||
        (*got)[3] != 0x03 || (*got)[8] != '1' || (*got)[9] != '-' || (*got)[10] != '4' || (*got)[11] != 0) {
      std::abort();
    }
  }
  return 0;
}
