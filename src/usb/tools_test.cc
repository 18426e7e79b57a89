// The Windows driver against the fake usbipd.exe and usbip.exe programs
// (built beside the tests, driven by a scenario folder), natively and
// under Wine: the tools' real outputs, exit codes and hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/tool.h"
#include "usb/driver.h"

namespace vantrel::usb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets a variable for this process and for the programs it starts later, and doesn't put the old
// value back. An empty value removes the variable on Windows but leaves it set and empty
// elsewhere.
void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

// Each test steers the fake programs through files in the scenario folder and reads back the
// command lines they logged there.
class FakePrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    scenario = fs::temp_directory_path() /
               fmt::format("vantrel-usb-fakes-{}", ::testing::UnitTest::GetInstance()->random_seed());
    // Wiped before use, so files left by a run that was cut short can't steer this one.
    fs::remove_all(scenario);
    fs::create_directories(scenario);
    setEnv("VANTREL_FAKE_USB", scenario.string());
  }
  void TearDown() override { fs::remove_all(scenario); }

  // Builds a driver on the fake programs beside the test executable. The limit applies to the
  // state, attach and detach runs, so a test of hangs can pass a short one.
  usbDriver driver(std::chrono::milliseconds limit = 5s) {
    auto pf = fs::path(platform::ExecutablePath()).parent_path() / "fake-programfiles";
#ifdef _WIN32
    const char* ext = ".exe";
#else
    const char* ext = "";
#endif
    Options o;
    o.dir = (scenario / "data").string();
    // Set on every platform, so the Windows command lines are also exercised where the fakes have
    // no .exe ending.
    o.tools.windows = true;
    o.tools.server = (pf / "usbipd-win" / (std::string("usbipd") + ext)).string();
    o.tools.client = (pf / "USBip" / (std::string("usbip") + ext)).string();
    // Stands in for the consent prompt only.
    o.elevate = [](const std::string& file, const std::vector<std::string>& args, bool,
                   std::chrono::milliseconds limit) -> base::Result<int> {
      // This limit is the one the driver passes in, and it hides the outer one. A nonzero exit
      // code goes back as a value and not an error, which is how bind.exit turns into "código 5"
      // below.
      auto run = platform::runTool(file, args, limit);
      if (!run) return base::Fail(run.error());
      return run->code;
    };
    o.limits.state = o.limits.attach = o.limits.detach = limit;
    return usbDriver(o);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before a tool
  // starts.
  void put(const std::string& name, const std::string& text) { std::ofstream(scenario / name) << text; }
  // The calls so far, and a fresh log for the next ones.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    {
      // The inner block closes the log before it is removed, as Windows won't delete a file that
      // is open in the ordinary way.
      std::ifstream in(scenario / "calls.log");
      for (std::string l; std::getline(in, l);) {
        // A log with Windows line ends leaves a carriage return on each line when read elsewhere,
        // and the comparisons would fail on it.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
      }
    }
    std::error_code ec;
    // The error code form doesn't throw when nothing has been logged yet.
    fs::remove(scenario / "calls.log", ec);
    return out;
  }

  fs::path scenario;
};

using Calls = std::vector<std::string>;

TEST_F(FakePrograms, ListPrepareAttachDetach) {
  auto d = driver();
  ASSERT_TRUE(d.Status().ShareReady && d.Status().ConnectReady);
  put("state.generate", "5000");
  auto many = d.ListUSB();
  ASSERT_TRUE(many) << many.error().Text();
  EXPECT_EQ(many->size(), 4000u);
  fs::remove(scenario / "state.generate");
  put("state.json",
      R"({"Devices": [{"BusId": "1-2", "Description": "VCI", "InstanceId": "x", "PersistedGuid": null}]})");
  put("bind.exit", "5");
  auto refused = d.Prepare("1-2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "No se pudo preparar el aparato USB para compartir (código 5).");
  fs::remove(scenario / "bind.exit");
  ASSERT_TRUE(d.Prepare("1-2"));
  // Empties the log, so the next check sees the second Prepare alone.
  calls();
  ASSERT_TRUE(d.Prepare("1-2"));  // bound now: only the state is read
  EXPECT_EQ(calls(), (Calls{"usbipd state"}));

  ASSERT_TRUE(d.Attach(3240, "1-2"));
  ASSERT_TRUE(d.Detach("1-2"));
  // The detach names port 1, which the driver has to have kept from the attach before it.
  EXPECT_EQ(calls(), (Calls{"usbip attach -r 127.0.0.1 -b 1-2", "usbip detach -p 1"}));
  put("attach.denied", "1");
  ASSERT_TRUE(d.Attach(3240, "1-2"));
  ASSERT_TRUE(d.Detach("1-2"));
  // After a refused first try the same attach is expected once more. The detach that follows names
  // no port and releases everything.
  EXPECT_EQ(calls(), (Calls{"usbip attach -r 127.0.0.1 -b 1-2", "usbip attach -r 127.0.0.1 -b 1-2",
                            "usbip detach --all"}));
}

TEST_F(FakePrograms, FailuresAndHangs) {
  auto d = driver(1500ms);
  put("state.out", "not json\n");
  auto bad = d.ListUSB();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "usbipd.exe state no dio una lista de aparatos válida (no es JSON)");
  // The error shown to the user is the tool's own text with the blanks and line ends around it
  // removed.
  put("attach.out", "\n  usbip: error: cannot connect to 127.0.0.1:3240  \n");
  put("attach.exit", "3");
  auto failed = d.Attach(3240, "1-2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "usbip: error: cannot connect to 127.0.0.1:3240");
  put("state.hang", "");
  put("attach.hang", "");
  auto t0 = std::chrono::steady_clock::now();
  auto hung = d.ListUSB();
  ASSERT_FALSE(hung);
  EXPECT_TRUE(base::Is(hung.error(), platform::ErrToolTimeout)) << hung.error().Text();
  auto hungAttach = d.Attach(3240, "1-2");
  ASSERT_FALSE(hungAttach);
  EXPECT_TRUE(base::Is(hungAttach.error(), platform::ErrToolTimeout)) << hungAttach.error().Text();
  // Two runs at 1.5 seconds each take about 3, so 30 leaves room for slow starts and still catches
  // a tool that is never stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST(ToolLocations, ThisPlatformsTools) {
#ifdef _WIN32
  // The 64-bit Program Files folder comes first, whatever this process is.
  setEnv("ProgramW6432", "D:\\Programas");
  auto t = platform::FindUSBTools("");
  EXPECT_TRUE(t.windows);
  EXPECT_EQ(t.server, "D:\\Programas\\usbipd-win\\usbipd.exe");
  EXPECT_EQ(t.client, "D:\\Programas\\USBip\\usbip.exe");
#else
  // An empty folder asks for the platform's usual places. The server and client paths are the same
  // here because one usbip program does both jobs.
  auto t = platform::FindUSBTools("");
  EXPECT_FALSE(t.windows);
  EXPECT_EQ(t.server, "/usr/sbin/usbip");
  EXPECT_EQ(t.client, "/usr/sbin/usbip");
  EXPECT_EQ(t.daemon, "/usr/sbin/usbipd");
  EXPECT_EQ(t.boundDir, "/sys/bus/usb/drivers/usbip-host");
#endif
}

}  // namespace
}  // namespace vantrel::usb
