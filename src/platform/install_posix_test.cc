#include "platform/install_posix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"

namespace vantrel::platform::posix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The Exec line of the entry for `exe`.
std::string execLine(const std::string& exe) {
  // Failures come back as text, so a comparison in a test prints the reason instead of reading an
  // empty result.
  auto entry = DesktopEntry(exe);
  if (!entry) return "error: " + entry.error().Text();
  auto at = entry->find("\nExec=");
  if (at == std::string::npos) return "no Exec";
  auto end = entry->find('\n', at + 1);
  // `at` is the newline before Exec and "\nExec=" has 6 characters: with at = 10 and end = 30 the
  // value starts at 16 and is 14 long.
  return entry->substr(at + 6, end - at - 6);
}

// What a launcher makes of an Exec value: the string value's escapes
// first, then the quoting of the one argument, then the field codes.
std::string launcherArgument(const std::string& exec) {
  // The order matters, since each pass undoes one layer. For a dollar sign the file holds `\\$`;
  // this pass makes it `\$`, and the next one makes it `$`.
  std::string value;
  for (size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] == '\\' && i + 1 < exec.size()) {
      char n = exec[++i];
      value += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else {
      value += exec[i];
    }
  }
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return "not quoted: " + value;
  std::string arg;
  // The bounds leave out the outer quotes checked above, so a bare quote met inside is an error.
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    char c = value[i];
    if (c == '\\') {
      char n = value[++i];
      if (n != '"' && n != '`' && n != '$' && n != '\\') return "bad escape in: " + value;
      arg += n;
    } else if (c == '"' || c == '`' || c == '$') {
      return "unescaped " + std::string(1, c) + " in: " + value;
    } else if (c == '%') {
      // Only a doubled percent sign stands for itself; `%u` would be a field code that the
      // launcher replaces.
      if (value[++i] != '%') return "field code in: " + value;
      arg += '%';
    } else {
      arg += c;
    }
  }
  return arg;
}

TEST(DesktopEntryTest, ExecQuotesThePathAsLaunchersReadIt) {
  struct Case {
    std::string exe;
    std::string exec;  // as written in the file
  };
  // A quote, dollar sign or backquote gains two backslashes in the file, and one backslash becomes
  // four. Spaces, shell characters and non-ASCII letters stay as they are, because the double
  // quotes already cover them.
  const std::vector<Case> cases = {
      {"/usr/bin/vantrel", R"("/usr/bin/vantrel")"},
      {"/home/ana/Mis programas/vantrel", R"("/home/ana/Mis programas/vantrel")"},
      {R"(/opt/a"b/vantrel)", R"("/opt/a\\"b/vantrel")"},
      {"/opt/$HOME/vantrel", R"("/opt/\\$HOME/vantrel")"},
      {"/opt/`id`/vantrel", R"("/opt/\\`id\\`/vantrel")"},
      {R"(/opt/back\slash/vantrel)", R"("/opt/back\\\\slash/vantrel")"},
      {"/opt/100%u/vantrel", R"("/opt/100%%u/vantrel")"},
      {"/opt/it's;|&<>*?#()~/vantrel", R"("/opt/it's;|&<>*?#()~/vantrel")"},
      {"/home/josé/Diagnóstico 車/vantrel", R"("/home/josé/Diagnóstico 車/vantrel")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    std::string exec = execLine(c.exe);
    EXPECT_EQ(exec, c.exec);
    // The round trip guards against an expected text above that is itself wrong: the launcher's
    // reading must give back the very path.
    EXPECT_EQ(launcherArgument(exec), c.exe);
  }
}

TEST(DesktopEntryTest, RefusesPathsAnEntryCannotCarry) {
  // The newline would start a second Exec line, and the tab is a control character too. The others
  // are not UTF-8: bytes that start no character, a lead byte followed by "/", the surrogate
  // U+D800, and "/" (0x2F) in an overlong two-byte form.
  for (std::string exe : {std::string("/opt/a\nExec=/bin/sh/vantrel"), std::string("/opt/tab\there/vantrel"),
                          std::string("/opt/\xff\xfe/vantrel"), std::string("/opt/\xc3/vantrel"),
                          std::string("/opt/\xed\xa0\x80/vantrel"), std::string("/opt/\xc0\xaf/vantrel")}) {
    SCOPED_TRACE(exe);
    EXPECT_FALSE(DesktopEntry(exe));
  }
}

TEST(DesktopEntryTest, NamesTheApplicationAndItsIcon) {
  auto entry = DesktopEntry("/usr/bin/vantrel");
  ASSERT_TRUE(entry) << entry.error().Text();
  // Searching backwards from position 0 can match only at the start, so the group header must be
  // the first line.
  EXPECT_EQ(entry->rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_THAT(*entry, ::testing::HasSubstr("\nType=Application\n"));
  EXPECT_THAT(*entry, ::testing::HasSubstr("\nName=Vantrel\n"));
  EXPECT_THAT(*entry, ::testing::HasSubstr("\nIcon=vantrel\n"));
}

// The values are written out instead of taken from the kJ2534 constants, so a change to a constant
// shows up as a failing test.
json scannerEntry(const std::string& library) {
  return {{"id", "vantrel"}, {"name", "Vantrel"}, {"vendor", "Kestrava"}, {"library", library}};
}

TEST(ScannerListTest, MergesIntoTheListKeepingTheOtherEntries) {
  const std::string lib = "/usr/lib/vantrel/libvantrel_j2534.so";
  const json acme = {{"id", "acme"}, {"name", "Acme VCI"}, {"library", "/opt/acme.so"}, {"extra", {1, 2}}};
  // A list element that is no object cannot be the scanner's entry and must survive the merge.
  const json odd = "not an object";
  struct Case {
    std::string name;
    std::string list;
    json want;
  };
  // The last case shows two rules at once: ids are compared with outer spaces trimmed, and only
  // the first match is replaced while later ones are dropped. Three elements therefore become two,
  // the scanner's first and acme after it.
  const std::vector<Case> cases = {
      {"no list yet", "", json::array({scannerEntry(lib)})},
      {"blank file", " \n", json::array({scannerEntry(lib)})},
      {"empty list", "[]", json::array({scannerEntry(lib)})},
      {"joins at the end", json::array({acme, odd}).dump(), json::array({acme, odd, scannerEntry(lib)})},
      {"replaces an old entry in place",
       json::array({acme, scannerEntry("/old/libvantrel_j2534.so"), odd}).dump(),
       json::array({acme, scannerEntry(lib), odd})},
      {"one entry of its id is left",
       json::array({{{"id", " vantrel "}, {"library", "/a.so"}}, acme, scannerEntry("/b.so")}).dump(),
       json::array({scannerEntry(lib), acme})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = WithScannerEntry(c.list, lib);
    ASSERT_TRUE(out) << out.error().Text();
    // Comparing parsed values leaves indentation and key order out of the test.
    EXPECT_EQ(json::parse(*out), c.want);
  }
}

TEST(ScannerListTest, RemovesOnlyItsOwnEntry) {
  const json acme = {{"id", "acme"}, {"library", "/opt/acme.so"}};
  auto out = WithoutScannerEntry(json::array({acme, scannerEntry("/x.so"), 7}).dump());
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(json::parse(**out), json::array({acme, 7}));

  // An absent value differs from an unchanged text: UninstallFor then leaves the list file
  // unwritten.
  auto none = WithoutScannerEntry(json::array({acme}).dump());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "nothing to remove, nothing to write";
}

TEST(ScannerListTest, BrokenListsAreErrors) {
  // Two of these are cut off; the other two are valid JSON but not arrays, which must be refused
  // as well.
  for (std::string list : {"{", R"({"id": "vantrel"})", "\"text\"", "[1,"}) {
    SCOPED_TRACE(list);
    EXPECT_FALSE(WithScannerEntry(list, "/x.so"));
    EXPECT_FALSE(WithoutScannerEntry(list));
  }
}

// A home of its own: data, config and a system list under one folder.
class InstallFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("vantrel-install-{:x}", std::random_device{}());
    // Clears whatever an earlier run may have left under the same random name.
    fs::remove_all(root_);
    fs::create_directories(root_);
    p_.applications = root_ / "share" / "applications";
    p_.icons = root_ / "share" / "icons" / "hicolor";
    p_.userList = root_ / "config" / "vantrel" / "j2534.json";
    p_.systemList = root_ / "etc" / "vantrel" / "j2534.json";
    lib_ = root_ / "bin" / "libvantrel_j2534.so";
    // The content is arbitrary, as the code under test only asks whether a regular file is there.
    put(lib_, "ELF");
    put(root_ / "bin" / "vantrel", "ELF");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing out of the fixture.
    fs::remove_all(root_, ec);
  }
  static void put(const fs::path& f, std::string_view text) {
    fs::create_directories(f.parent_path());
    // A fatal assertion leaves only this function, so the calling test records the failure but
    // goes on.
    ASSERT_TRUE(base::WriteFile(f, text, 0644));
  }
  static std::string read(const fs::path& f) {
    auto t = base::ReadTextFile(f, 1 << 20);
    // Any read failure gives this word, which no test expects as content.
    return t ? *t : std::string("missing");
  }
  static int mode(const fs::path& f) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) return -1;
    // The mask drops the file type and keeps the permission bits; a file that cannot be examined
    // gives -1, which equals no expected mode.
    return static_cast<int>(st.st_mode & 07777);
  }

  fs::path root_;
  InstallPlaces p_;
  fs::path lib_;
  const IconImage icons_[2] = {{16, "png16"}, {48, "png48"}};
};

TEST_F(InstallFilesTest, InstallThenUninstallLeavesOnlyWhatWasThere) {
  // Another device and another desktop entry stand for what belongs to others and must outlast
  // both steps.
  const json acme = {{"id", "acme"}, {"name", "Acme"}, {"library", "/opt/acme.so"}};
  put(p_.userList, json::array({acme}).dump());
  put(p_.applications / "other.desktop", "[Desktop Entry]\n");

  ASSERT_TRUE(InstallFor(p_, root_ / "bin" / "vantrel", icons_, lib_));
  EXPECT_EQ(read(p_.icons / "16x16" / "apps" / "vantrel.png"), "png16");
  EXPECT_EQ(read(p_.icons / "48x48" / "apps" / "vantrel.png"), "png48");
  // The path is expected unescaped, so the temporary folder's name must hold no character that
  // DesktopEntry escapes.
  EXPECT_THAT(read(p_.applications / "vantrel.desktop"),
              ::testing::HasSubstr(fmt::format("\nExec=\"{}\"\n", (root_ / "bin" / "vantrel").string())));
  EXPECT_EQ(json::parse(read(p_.userList)), json::array({acme, scannerEntry(lib_.string())}));
  // `put` created the list as 0644, so 0600 shows that registering sets the mode anew.
  EXPECT_EQ(mode(p_.userList), 0600);
  EXPECT_TRUE(ScannerRegistered(p_));

  ASSERT_TRUE(UninstallFor(p_, icons_));
  EXPECT_FALSE(fs::exists(p_.applications / "vantrel.desktop"));
  EXPECT_FALSE(fs::exists(p_.icons / "16x16" / "apps" / "vantrel.png"));
  EXPECT_FALSE(fs::exists(p_.icons / "48x48" / "apps" / "vantrel.png"));
  EXPECT_TRUE(fs::exists(p_.applications / "other.desktop"));
  // The list still holds acme, so the file is rewritten rather than removed.
  EXPECT_EQ(json::parse(read(p_.userList)), json::array({acme}));
  EXPECT_FALSE(ScannerRegistered(p_));
  // Nothing there any more is nothing to fail on.
  EXPECT_TRUE(UninstallFor(p_, icons_));
}

TEST_F(InstallFilesTest, ANewListIsPrivateAndGoesWithTheScanner) {
  ASSERT_TRUE(RegisterScanner(p_, lib_));
  // Neither the folder nor the list existed before, so both modes come from RegisterScanner.
  EXPECT_EQ(mode(p_.userList), 0600);
  EXPECT_EQ(mode(p_.userList.parent_path()), 0700);
  EXPECT_EQ(json::parse(read(p_.userList)), json::array({scannerEntry(lib_.string())}));
  // A list that held only the scanner goes with it.
  ASSERT_TRUE(UninstallFor(p_, icons_));
  EXPECT_FALSE(fs::exists(p_.userList));
}

TEST_F(InstallFilesTest, ABrokenListIsReportedAndLeftAsItWas) {
  const std::string broken = R"([{"id": "acme", "library": "/opt/acme.so"},)";
  put(p_.userList, broken);
  auto st = RegisterScanner(p_, lib_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr(p_.userList.string()));
  EXPECT_EQ(read(p_.userList), broken);
  // The list is the last step of InstallFor, so the icons and the desktop entry are already
  // written when it fails.
  EXPECT_FALSE(InstallFor(p_, root_ / "bin" / "vantrel", icons_, lib_));
  EXPECT_EQ(read(p_.userList), broken);
  // Uninstalling goes on past failures, but still reports the list it could not parse.
  EXPECT_FALSE(UninstallFor(p_, icons_));
  EXPECT_EQ(read(p_.userList), broken);
}

TEST_F(InstallFilesTest, RegisteredWhenTheWinningEntryNamesAFile) {
  struct Case {
    std::string name;
    std::string user;  // list texts; empty: no file
    std::string system;
    bool want;
  };
  const std::string here = json::array({scannerEntry(lib_.string())}).dump();
  const std::string gone = json::array({scannerEntry((root_ / "gone.so").string())}).dump();
  // The list lies in config/vantrel under the root, so two steps up and into bin reach the
  // library.
  const std::string relative = json::array({scannerEntry("../../bin/libvantrel_j2534.so")}).dump();
  const std::string other = json::array({{{"id", "acme"}, {"library", lib_.string()}}}).dump();
  // An entry in the user's list decides alone, even when its file is gone and the system's is
  // good. A list that cannot be parsed gives false before either entry is weighed.
  const std::vector<Case> cases = {
      {"no lists", "", "", false},
      {"user's entry", here, "", true},
      {"system's entry", "", here, true},
      {"the user's entry wins", gone, here, false},
      {"a relative library is taken from the list's folder", relative, "", true},
      {"another device only", other, "", false},
      {"a broken list hides every entry", "[", here, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so lists from the previous case must go first.
    fs::remove(p_.userList);
    fs::remove(p_.systemList);
    if (!c.user.empty()) put(p_.userList, c.user);
    if (!c.system.empty()) put(p_.systemList, c.system);
    EXPECT_EQ(ScannerRegistered(p_), c.want);
  }
}

TEST_F(InstallFilesTest, FindsTheLibraryBesideTheProgramOrInItsLibFolder) {
  // An error becomes an empty path and fails the comparison. The expected side is canonical
  // because the function resolves symbolic links, which the temporary folder may contain.
  EXPECT_EQ(FindScannerLibrary(root_ / "bin" / "vantrel").value_or(""), fs::canonical(lib_));
  put(root_ / "usr" / "lib" / "vantrel" / "libvantrel_j2534.so", "ELF");
  // No usr/bin folder exists here: the lib folder is worked out from the path's text alone.
  EXPECT_EQ(FindScannerLibrary(root_ / "usr" / "bin" / "vantrel").value_or(""),
            fs::canonical(root_ / "usr" / "lib" / "vantrel" / "libvantrel_j2534.so"));
  EXPECT_FALSE(FindScannerLibrary(root_ / "nowhere" / "vantrel"));
}

}  // namespace
}  // namespace vantrel::platform::posix
