// What the driver reads from the USB/IP tools' outputs and what it writes
// into the installer script.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "usb/driver.h"

namespace vantrel::usb {
namespace {

// The cases hold each limit from both sides. Three digits pass before and after the hyphen and
// four fail; six dotted parts pass, as in 123-456.1.2.3.4.5.6, and seven fail. A trailing space, a
// newline or "/../" fails as well, so a match has to cover the whole string and not just its
// start.
TEST(BusID, Pattern) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"2-4", true},
      {"1-3.2", true},
      {"123-456.1.2.3.4.5.6", true},
      {"1-1.2.3.4.5.6.7.8", false},
      {"1234-1", false},
      {"1-1234", false},
      {"1-", false},
      {"-1", false},
      {"1-2.", false},
      {"1-2..3", false},
      {"usb1", false},
      {"", false},
      {"1-2 ", false},
      {"1-2\n", false},
      {"a-1", false},
      {"1-2/../3", false},
      {"1--2", false},
      {"1-2-3", false},
  };
  // EXPECT goes on after a failure and prints the id, so one run shows every wrong case.
  for (const auto& c : cases) EXPECT_EQ(validBusID(c.id), c.ok) << c.id;
}

// The server's state as usbipd-win prints it, with the devices that are
// never offered and the ones that are.
constexpr const char* kState = R"js({"Devices": [
  {"BusId": "1-1", "Description": "Generic USB Hub", "InstanceId": "USB\\1", "PersistedGuid": null, "ClientIPAddress": null},
  {"BusId": "1-2", "Description": "Teclado USB", "InstanceId": "x", "PersistedGuid": null},
  {"BusId": "1-3", "Description": "Integrated Webcam", "InstanceId": "x", "PersistedGuid": null},
  {"BusId": "1-4", "Description": "RATÓN óptico", "InstanceId": "x", "PersistedGuid": null},
  {"BusId": "1-5", "Description": "  Autel MaxiFlash  ", "InstanceId": "x", "PersistedGuid": "{6f1a7c0e-0000-0000-0000-000000000000}", "Extra": 1},
  {"BusId": null, "Description": "Programador de llaves (desconectado)", "InstanceId": "x", "PersistedGuid": "{aa}"},
  {"Description": "Sin bus id", "InstanceId": "x"},
  {"BusId": "usb1", "Description": "Bus id raro", "InstanceId": "x"},
  {"BusId": "1-6", "Description": null, "InstanceId": null, "PersistedGuid": null},
  {"BusId": "2-1.3", "Description": "Hubsan dongle", "InstanceId": "x"},
  {"BusId": "2-2", "Description": "USB Audio CODEC", "InstanceId": "x"},
  {"BusId": "2-3", "Description": "Cámara HD", "InstanceId": "x"},
  {"BusId": "2-4", "Description": "Lector de huella", "InstanceId": "x"},
  {"BusId": "2-5", "Description": "Bluetooth Radio", "InstanceId": "x"},
  {"BusId": "2-6", "Description": "Mousepad RGB", "InstanceId": "x"}
]})js";

// Four of the fifteen entries may come out. The others drop out by a class word in the
// description, or by a bus id that is null, missing or malformed.
TEST(ServerState, ListsOnlyShareableDevicesInTheServersOrder) {
  auto devs = parseServerState(kState);
  ASSERT_TRUE(devs) << devs.error().Text();
  // The parser keeps entries without a usable bus id, because dropping them is the work of
  // shareable; hence 15 here and not 4.
  ASSERT_EQ(devs->size(), 15u);
  std::vector<std::string> got;
  for (const auto& d : shareable(*devs))
    got.push_back(fmt::format("{}|{}|{}|{}|{}", d.ID, d.Name, d.Mode, d.Detail, d.Local));
  std::vector<std::string> want = {
      "u-1-5|Autel MaxiFlash|usb|USB · puerto 1-5 · preparado|1-5",
      "u-1-6|Aparato USB|usb|USB · puerto 1-6|1-6",
      // "Hubsan" and "Mousepad" are not the words hub and mouse.
      "u-2-1.3|Hubsan dongle|usb|USB · puerto 2-1.3|2-1.3",
      "u-2-6|Mousepad RGB|usb|USB · puerto 2-6|2-6",
  };
  // Comparing whole vectors checks the order too, which has to stay that of the input.
  EXPECT_EQ(got, want);
}

// Accented letters fold case like plain ones, so RATÓN matches, and they count as letters at a
// word's edge. A hyphen or bracket ends a word, as in hub-2, but a letter, digit or underscore
// doesn't, so ratónx and Huella_1 pass the filter.
TEST(ServerState, DeviceClassFilterIsWholeWordsInAnyCase) {
  struct Case {
    std::string description;
    bool filtered;
  } cases[] = {
      {"USB Hub", true},
      {"Teclado USB", true},
      {"TECLADO", true},
      {"webcam", true},
      {"ratón", true},
      {"RATÓN", true},
      {"Ratón inalámbrico", true},
      {"raton", true},
      {"CÁMARA", true},
      {"cámara", true},
      {"hub-2", true},
      {"(keyboard)", true},
      {"Hubsan", false},
      {"keyboards", false},
      {"audiophile DAC", false},
      {"Interfaz J2534", false},
      {"", false},
      {"ratónx", false},
      {"superhub", false},
      {"Huella_1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(classFiltered(c.description), c.filtered) << c.description;
}

// Text that isn't JSON, a wrong outer shape and a wrongly typed field are all errors. Null is
// different: a null or absent list reads as no devices, and null fields still make a device, which
// is why the last case expects one.
TEST(ServerState, BadOutputIsAnErrorNeverACrash) {
  struct Case {
    std::string out;
    bool ok;
    // Counts parsed devices before shareable filters them, and is compared just for the cases that
    // parse.
    size_t n;
  } cases[] = {
      {"", false, 0},
      {"usbipd: error: access denied\n", false, 0},
      {"[1, 2]", false, 0},
      {R"({"Devices": 3})", false, 0},
      {R"({"Devices": [3]})", false, 0},
      {R"({"Devices": [{"BusId": 12, "Description": "x"}]})", false, 0},
      {R"({"Devices": [{"BusId": "1-1", "Description": ["x"]}]})", false, 0},
      {R"({"Devices": [{"BusId": "1-1", "Description": "x", "PersistedGuid": 7}]})", false, 0},
      {R"({"Devices": [{"BusId": "1-1", "Description": "x")", false, 0},
      {R"({"Devices": null})", true, 0},
      {R"({})", true, 0},
      {R"({"Devices": [{"BusId": null, "Description": null, "PersistedGuid": null}]})", true, 1},
  };
  for (const auto& c : cases) {
    auto got = parseServerState(c.out);
    EXPECT_EQ(got.has_value(), c.ok) << c.out;
    if (got) {
      EXPECT_EQ(got->size(), c.n) << c.out;
      // This holds even for the case that parses one device, since its bus id is null and there is
      // nothing to share it by.
      EXPECT_TRUE(shareable(*got).empty()) << c.out;
    } else {
      // Just the start is compared, because the text goes on with the particular cause.
      EXPECT_TRUE(got.error().Text().starts_with("usbipd.exe state no dio una lista de aparatos válida"))
          << got.error().Text();
    }
  }
}

TEST(ServerState, ThousandsOfDevices) {
  std::string s = R"({"Devices": [)";
  for (int i = 0; i < 5000; ++i) {
    // Doubled braces are fmt's way of writing one literal brace. The ids stay distinct and within
    // three digits on both sides: i = 4999 gives 4999 / 100 + 1 = 50 and 4999 % 100 + 1 = 100, so
    // the last device is 50-100.
    s += fmt::format(R"({}{{"BusId": "{}-{}", "Description": "Aparato {}", "PersistedGuid": null}})",
                     i ? "," : "", i / 100 + 1, i % 100 + 1, i);
  }
  s += "]}";
  auto devs = parseServerState(s);
  ASSERT_TRUE(devs) << devs.error().Text();
  auto list = shareable(*devs);
  // A count of 5000 also shows that no id was refused or merged with another.
  ASSERT_EQ(list.size(), 5000u);
  EXPECT_EQ(list.back().ID, "u-50-100");
}

TEST(LinuxList, DevicesAndNames) {
  // As `usbip list -l` prints them.
  const std::string out =
      " - busid 1-1.2 (0bda:0129)\n"
      "   Realtek Semiconductor Corp. : RTS5129 Card Reader Controller (0bda:0129)\n"
      "\n"
      " - busid 3-4 (046d:c31c)\n"
      "   Logitech, Inc. : Keyboard K120 (046d:c31c)\n"
      "\n"
      " - busid 3-5 (1234:5678)\n"
      "   unknown vendor : unknown product (1234:5678)\n"
      "\n"
      " - busid 4-1 (abcd:0001)\n"
      "\n";
  // The function passed in says which bus ids are already bound; 3-5 alone is, so it alone gets
  // "preparado" below.
  auto devs = parseLinuxList(out, [](const std::string& id) { return id == "3-5"; });
  std::vector<std::string> got;
  for (const auto& d : shareable(devs)) got.push_back(d.ID + "|" + d.Name + "|" + d.Detail);
  // 3-4 is absent because its name holds the word Keyboard. The vendor and product ids in brackets
  // are cut from the names, and 4-1, which has no name line, falls back to "Aparato USB".
  std::vector<std::string> want = {
      "u-1-1.2|Realtek Semiconductor Corp. : RTS5129 Card Reader Controller|USB · puerto 1-1.2",
      "u-3-5|unknown vendor : unknown product|USB · puerto 3-5 · preparado",
      "u-4-1|Aparato USB|USB · puerto 4-1",
  };
  EXPECT_EQ(got, want);
  // Output without any device line gives an empty list and not an error, unlike parseServerState.
  EXPECT_TRUE(parseLinuxList("usbip: error: something\n", nullptr).empty());
}

TEST(AttachOutput, Port) {
  struct Case {
    std::string out, port;
  } cases[] = {
      {"succesfully attached to port 2\n", "2"},
      {"Device 1-5 ATTACHED TO PORT\t17", "17"},
      {"usbip: info: attached to port  3 (hub 1)\n", "3"},
      {"attached to port\n", ""},
      {"attached to portal 4", ""},
      {"attached to port x; attached to port 5", "5"},
      {"", ""},
      {"success", ""},
  };
  // The words match in any case and any run of blanks may stand before the number. "portal 4" is
  // no match, and a match that fails on "port x" doesn't end the search, so the later "port 5" is
  // found.
  for (const auto& c : cases) EXPECT_EQ(attachedPort(c.out), c.port) << c.out;
}

// The bus id looked for is the remote one at the end of the usbip address, not the local one
// before the arrow: 1-2 is found on the line that begins with 3-1.
TEST(LinuxPort, FindsTheImportedDevice) {
  // As `usbip port` prints the imported devices.
  const std::string out =
      "Imported USB devices\n"
      "====================\n"
      "Port 00: <Port in Use> at High Speed(480Mbps)\n"
      "       unknown vendor : unknown product (1234:5678)\n"
      "       3-1 -> usbip://127.0.0.1:3240/1-2\n"
      "           -> remote bus/dev 001/002\n"
      "Port 08: <Port in Use> at Super Speed(5000Mbps)\n"
      "       unknown vendor : unknown product (abcd:0001)\n"
      "       4-1 -> usbip://127.0.0.1:3240/1-5\n"
      "           -> remote bus/dev 001/005\n"
      "Port 09: <Port in Use> at Full Speed(12Mbps)\n"
      "       4-2 -> usbip://10.0.0.9:3240/2-2\n";
  // Leading zeros are dropped, so "Port 00" gives "0" and "Port 08" gives "8". A reader that took
  // the zero as an octal prefix would fail on the 08.
  EXPECT_EQ(linuxImportedPort(out, "1-2"), "0");
  EXPECT_EQ(linuxImportedPort(out, "1-5"), "8");
  EXPECT_EQ(linuxImportedPort(out, "2-2"), "");  // another computer's
  EXPECT_EQ(linuxImportedPort(out, "1-1"), "");
  EXPECT_EQ(linuxImportedPort("", "1-2"), "");
}

TEST(Installer, ScriptQuotesPathsAndChecksTheDigestAgain) {
  Package p{"usbipd-win_5.3.0_x64.msi", "https://example.test/x.msi", std::string(64, 'a'), 10};
  std::string s = installerScript(
      "share", p, "C:\\Users\\O'Brien\\AppData\\Vantrel\\downloads\\usbipd-win_5.3.0_x64.msi");
  // Inside a single-quoted PowerShell string a quote is written twice, so O'Brien has to appear as
  // O''Brien. LiteralPath keeps characters such as square brackets from being read as wildcards.
  EXPECT_NE(
      s.find("-LiteralPath 'C:\\Users\\O''Brien\\AppData\\Vantrel\\downloads\\usbipd-win_5.3.0_x64.msi'"),
      std::string::npos)
      << s;
  // No other place in the script may hold the path with its quote undoubled, as that would end the
  // string early.
  EXPECT_EQ(s.find("O'Brien"), std::string::npos) << s;
  // The digest goes in as lower-case letters and has to appear in upper case in the script's
  // comparison.
  EXPECT_NE(s.find("-ne '" + std::string(64, 'A') + "'"), std::string::npos) << s;
  EXPECT_NE(s.find("exit 97"), std::string::npos);
  EXPECT_NE(s.find("'msiexec.exe'"), std::string::npos);
  EXPECT_NE(s.find("'/qn', '/norestart'"), std::string::npos);
  EXPECT_NE(s.find("netsh advfirewall firewall set rule name=usbipd new remoteip=127.0.0.1"),
            std::string::npos);
  // The last line hands the script's result on as its exit code, so nothing may be added after it.
  EXPECT_TRUE(s.ends_with("exit $code\n"));

  // These three bytes are the UTF-8 form of the curly apostrophe, which PowerShell also accepts as
  // a single quote. It needs the same doubling as the plain one.
  Package c{"USBip-\xE2\x80\x99x.exe", "https://example.test/x.exe", std::string(64, 'b'), 10};
  std::string t = installerScript("connect", c, "D:\\d\\f.exe");
  EXPECT_NE(t.find("'USBip-\xE2\x80\x99\xE2\x80\x99x.exe'"), std::string::npos) << t;
  EXPECT_NE(t.find("'/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP-'"), std::string::npos);
  // The connect package is an exe, so neither the msi command nor the firewall rule of the share
  // script may turn up.
  EXPECT_EQ(t.find("msiexec"), std::string::npos);
  EXPECT_EQ(t.find("netsh"), std::string::npos);
}

TEST(Packages, ThePinnedFilesArePlaceholdersUntilFilledIn) {
  EXPECT_TRUE(unpinned(sharePackage()));
  EXPECT_TRUE(unpinned(connectPackage()));
  EXPECT_EQ(sharePackage().fileName, "usbipd-win_5.3.0_x64.msi");
  EXPECT_EQ(connectPackage().fileName, "USBip-0.9.8.1-x64.exe");
  EXPECT_FALSE(unpinned({"f", "https://x/f", std::string(64, '0'), 1}));
  EXPECT_TRUE(unpinned({"f", "https://x/f", std::string(64, 'A'), 1}));  // lower case only
  // The digest is the one that passed two lines up, so the zero size alone decides here.
  EXPECT_TRUE(unpinned({"f", "https://x/f", std::string(64, '0'), 0}));
}

}  // namespace
}  // namespace vantrel::usb
