/*
 * Checks that obdID gives one fixed ID for one fixed name, and that busidFromID returns what
 * follows "u-" for well-formed bus IDs and an empty string for the malformed ones listed.
 */
#include "devices/devices.h"

#include <gtest/gtest.h>

namespace vantrel::devices {
namespace {

TEST(DeviceIDs, ObdAndBusIDs) {
  EXPECT_EQ(obdID("practice"), "o-b1a44a99b5c5");
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"u-1-4", "1-4"},
      {"u-1-4.2.1", "1-4.2.1"},
      {"u-usb1", ""},
      {"o-b1a44a99b5c5", ""},
      {"u-", ""},
      {"u-1-", ""},
      {"u-1234-1", ""},
      {"u-1-1.2.3.4.5.6.7.8", ""},
      {"u-1-1.2.3.4.5.6.7", "1-1.2.3.4.5.6.7"},
      {"u-1-4\n", ""},
      {"x-1-4", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(busidFromID(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace vantrel::devices
