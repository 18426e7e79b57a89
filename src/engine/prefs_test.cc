#include "engine/prefs.h"

#include <gtest/gtest.h>

namespace vantrel::engine {
namespace {

TEST(Prefs, EncodesInTheFileFormat) {
  prefs p;
  p.Role = "taller";
  p.Email = "ana@taller.mx";
  p.Shared = {{"u-1-4", true}, {"o-b1a44a99b5c5", true}, {"p-pantalla", false}};
  p.AutoAccept = true;
  p.LastMode = "obd";
  // Two-space indent, the fields in their fixed order, "shared" sorted and
  // holding only true entries, no line end after the last brace.
  EXPECT_EQ(encodePrefs(p),
            "{\n"
            "  \"role\": \"taller\",\n"
            "  \"email\": \"ana@taller.mx\",\n"
            "  \"shared\": {\n"
            "    \"o-b1a44a99b5c5\": true,\n"
            "    \"u-1-4\": true\n"
            "  },\n"
            "  \"autoAccept\": true,\n"
            "  \"lastMode\": \"obd\"\n"
            "}");
  EXPECT_EQ(encodePrefs(prefs{}),
            "{\n  \"role\": \"\",\n  \"email\": \"\",\n  \"shared\": {},\n  \"autoAccept\": false,\n"
            "  \"lastMode\": \"\"\n}");
}

TEST(Prefs, DecodesWhatItCanAndNeverFails) {
  struct Case {
    const char* name;
    std::string text;
    prefs want;
  };
  prefs full{"tecnico", "luis@x.mx", {{"u-1-4", true}}, true, "usb"};
  std::vector<Case> cases = {
      {"round trip", encodePrefs(full), full},
      {"not json", "{role: taller", prefs{}},
      {"not an object", "[1,2,3]", prefs{}},
      {"empty", "", prefs{}},
      {"wrong types are skipped, the rest is kept",
       R"({"role": 7, "email": "a@b.c", "shared": {"x": "true", "y": true, "z": false}, "autoAccept": "yes", "lastMode": null})",
       prefs{"", "a@b.c", {{"y", true}}, false, ""}},
      {"shared not an object", R"({"shared": [true], "role": "taller"})", prefs{"taller", "", {}, false, ""}},
      {"unknown members ignored", R"({"role": "taller", "theme": "dark"})",
       prefs{"taller", "", {}, false, ""}},
  };
  for (const auto& c : cases) {
    prefs got = decodePrefs(c.text);
    EXPECT_EQ(got.Role, c.want.Role) << c.name;
    EXPECT_EQ(got.Email, c.want.Email) << c.name;
    EXPECT_EQ(got.Shared, c.want.Shared) << c.name;
    EXPECT_EQ(got.AutoAccept, c.want.AutoAccept) << c.name;
    EXPECT_EQ(got.LastMode, c.want.LastMode) << c.name;
  }
}

TEST(Prefs, TextThatIsNotUtf8StillSaves) {
  prefs p;
  p.Email = std::string("a\xff@b.c");
  std::string out = encodePrefs(p);
  EXPECT_NE(out.find("\"email\": \"a\xEF\xBF\xBD@b.c\""), std::string::npos) << out;
}

}  // namespace
}  // namespace vantrel::engine
