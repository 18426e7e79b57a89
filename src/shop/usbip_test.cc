/*
 * Feeds hand-built import requests through an in-memory pipe to checkUSBIPImport, with "1-4" as
 * the allowed bus id. A good request must come back byte for byte, and each bad one must fail with
 * its exact text.
 */
#include "shop/usbip.h"

#include <gtest/gtest.h>

#include "base/pipe.h"

namespace vantrel::shop {
namespace {

TEST(USBIPImport, Check) {
  auto head = [](std::uint16_t version, std::uint16_t code, std::string busid) {
    std::string b;
    b += static_cast<char>(version >> 8);
    b += static_cast<char>(version & 0xff);
    b += static_cast<char>(code >> 8);
    b += static_cast<char>(code & 0xff);
    // The length is given because the literal starts with NUL bytes, where a plain C string would
    // end.
    b += std::string("\x00\x00\x00\x01", 4);
    // Pads the id to its fixed 32 bytes, making 40 in all. Cutting that to 20 leaves the header
    // and 12 bytes of the id.
    busid.resize(32, '\0');
    return b + busid;
  };
  struct Case {
    std::string name, input, err;
  } cases[] = {
      {"import", head(0x0111, 0x8003, "1-4"), ""},
      {"list", head(0x0111, 0x8005, ""),
       "usbip: solo se permite conectar el aparato compartido (petici\xc3\xb3n 0x8005)"},
      {"version", head(0x0106, 0x8003, "1-4"), "usbip: versi\xc3\xb3n 0x0106 no soportada"},
      {"other bus", head(0x0111, 0x8003, "1-5"), "usbip: ese aparato no est\xc3\xa1 compartido"},
      {"prefix", head(0x0111, 0x8003, "1-4.1"), "usbip: ese aparato no est\xc3\xa1 compartido"},
      {"empty bus", head(0x0111, 0x8003, ""), "usbip: ese aparato no est\xc3\xa1 compartido"},
      {"short head", std::string("\x01\x11\x80", 3), "usbip: unexpected EOF"},
      {"short bus id", head(0x0111, 0x8003, "1-4").substr(0, 20), "usbip: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto [w, r] = base::Pipe();
    ASSERT_TRUE(base::WriteAll(*w, c.input));
    // Without this end of input, the short cases would wait for more bytes instead of failing.
    ASSERT_TRUE(w->CloseWrite());
    auto got = checkUSBIPImport(*r, "1-4");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(base::AsString(*got), c.input) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace vantrel::shop
