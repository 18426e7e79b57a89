// The desktop program's entry: installing itself and the single running
// copy, options, data folder and log, the engine, the local page on a
// loopback port, the window, and the shutdown order.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/flags.h"
#include "base/log.h"
#include "cmd/vantrel/shell.h"
#include "embed/icon.h"
#include "engine/app.h"
#include "net/http_server.h"
#include "platform/desktop.h"
#include "platform/install.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "shop/providers.h"
#include "shop/vcihelper.h"
#include "tech/screen_viewer.h"
#include "update/updater.h"
#include "usb/driver.h"
#ifdef _WIN32
#include "embed/j2534dlls.h"
#include "embed/vci.h"
#endif

namespace vantrel::cmd {
namespace {

constexpr const char* kVersion = "1.1.2";

struct Flags {
  bool practice = false;
  double practiceVolts = 0;
  std::string portal = std::string(engine::kDefaultPortalBase);
  std::string relay;
  std::string data;
  int port = 0;
  std::string j2534;
  bool noWindow = false;
  bool installed = false;
  int waitPid = 0;
};

// VANTREL_TEST_LINK_GIVE_UP_MS shortens how long a link goes without an
// answered ping before it is given up (60 s), so that the test of a relay
// that never comes back does not wait a minute. Zero when unset or not a
// positive number of milliseconds.
base::Duration testLinkGiveUp() {
  const char* v = std::getenv("VANTREL_TEST_LINK_GIVE_UP_MS");
  if (!v || !*v) return {};
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (*end != '\0' || ms <= 0) return {};
  return std::chrono::milliseconds(ms);
}

// The helper program that hosts the vendors' J2534 libraries. Windows: the
// 32-bit helper carried inside this program, written beside it (or into the
// default data folder). Elsewhere the helper is installed beside the
// program.
base::Result<std::string> helperPath() {
  std::filesystem::path exe = platform::ExecutablePath();
  if (exe.empty()) return base::Failf("the program's own path is unknown");
#ifdef _WIN32
  const auto* image = embed::vci::Find(shop::helperFileName());
  if (image == nullptr) return base::Failf("this build carries no helper");
  return shop::ensureHelper(image->data, exe.parent_path(), defaultDataDir());
#else
  auto path = exe.parent_path() / shop::helperFileName();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return base::Failf("{} is missing", path.string());
  return path.string();
#endif
}

// The files this program carries for installing: the icon, and on Windows
// the two pass-thru libraries.
platform::Carried carriedFiles() {
  platform::Carried c;
#ifdef _WIN32
  if (const auto* f = embed::icon::Find("Vantrel.ico")) c.icon = f->data;
#else
  if (const auto* f = embed::icon::Find("vantrel.png")) c.icon = f->data;
#endif
#ifdef _WIN32
  if (const auto* f = embed::j2534dlls::Find("VantrelJ2534_32.dll")) c.dll32 = f->data;
  if (const auto* f = embed::j2534dlls::Find("VantrelJ2534_64.dll")) c.dll64 = f->data;
#endif
  return c;
}

// The platform's fields of the engine's options: the virtual scanner's
// registration, the USB/IP tools and the scan tools of the helper. (The
// screen joins in run.)
void platformOptions(engine::Options& o, const platform::Carried& carried, const std::string& dataDir) {
  o.J2534Ready = [carried] { return platform::j2534Installed(carried); };
  o.J2534Install = [carried, dataDir] { return platform::installJ2534(carried, dataDir); };
  o.USB = usb::NewDriver(o.DataDir, o.Logf);
  auto path = helperPath();
  if (!path) {
    o.Logf(fmt::format("vantrel: VCI helper: {}", path.error()));
    return;
  }
  o.Devices = std::make_shared<shop::helperProvider>(*path);
}

using platform::fatal;

int run(int argc, char** argv) {
  platform::CatchInterrupts();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const platform::Carried carried = carriedFiles();
  if (auto status = platformStartup(args, carried)) return *status;

  Flags fl;
  base::FlagSet fs("vantrel");
  fs.Bool("practice", &fl.practice,
          "offer the built-in practice car (simulated) to try the app without a scan tool");
  fs.Double(
      "practice-volts", &fl.practiceVolts,
      "the practice car's battery for the virtual scanner (development: try the checks before a write)");
  fs.String("portal", &fl.portal, "portal address");
  fs.String("relay", &fl.relay, "force a relay address (self-hosted / tests)");
  fs.String(
      "data", &fl.data,
      "folder for this computer's identity, session and settings (default: the user's app-data folder)");
  fs.Int("port", &fl.port, "local port for the screen (default: any free port)");
  fs.String("j2534", &fl.j2534, "where the virtual J2534 driver connects (default 127.0.0.1:27534)");
  fs.Bool("no-window", &fl.noWindow, "don't open a window; print the address instead (development)");
  fs.Bool("installed", &fl.installed, "set by the installer when it starts the installed copy");
  fs.Int("wait-pid", &fl.waitPid, "set by the updater: wait for the previous copy to exit");
  if (auto status = fs.ParseCommandLine(args)) return *status;

  std::string dataDir = fl.data.empty() ? defaultDataDir() : fl.data;
  if (dataDir.empty()) fatal("No se pudo crear la carpeta de Vantrel: no hay carpeta de datos del usuario");
  if (auto st = base::MakeDirs(dataDir); !st) {
    fatal(fmt::format("No se pudo crear la carpeta de Vantrel: {}", st.error()));
  }
  // One copy per user: a second start leaves the first in front and ends
  // (before it touches the first one's log).
  if (!platform::singleInstance(dataDir)) return 0;
  LogFile log = setupLog(dataDir);
  base::Logf("Vantrel {} starting (data {})", kVersion, dataDir);

  engine::Options o;
  o.PortalBase = fl.portal;
  o.DataDir = dataDir;
  if (auto giveUp = testLinkGiveUp(); giveUp > base::Duration::zero()) {
    o.LinkGiveUp = giveUp;
    base::Logf("vantrel: test setting: links are given up after {} ms without an answer",
               std::chrono::duration_cast<std::chrono::milliseconds>(giveUp).count());
  }
  o.Version = kVersion;
  o.Relay = fl.relay;
  o.J2534Addr = fl.j2534;
  o.Logf = [](std::string_view line) { base::LogLine(line); };
  platformOptions(o, carried, dataDir);
  // The practice car joins the helper's scan tools when asked for.
  if (fl.practice) {
    auto practice = std::make_shared<shop::PracticeProvider>(fl.practiceVolts);
    if (o.Devices) {
      o.Devices = std::make_shared<shop::MultiProvider>(
          std::vector<std::shared_ptr<devices::Provider>>{o.Devices, std::move(practice)});
    } else {
      o.Devices = std::move(practice);
    }
  }

  // The screen is offered where there is one (on Linux, a display named
  // by DISPLAY); each sharing opens it anew.
  if (platform::ScreenAvailable()) {
    o.Screen = []() -> base::Result<devices::ScreenShare> {
      auto s = platform::OpenScreen();
      if (!s) return base::Fail(s.error());
      return devices::ScreenShare{std::move(s->source), std::move(s->sink), std::move(s->release)};
    };
  }
  o.NewScreenViewer = tech::ScreenClientFactory();

  auto started = engine::New(std::move(o));
  if (!started) fatal(fmt::format("Vantrel no pudo arrancar: {}", started.error()));
  std::shared_ptr<engine::App> a = *started;

  net::HttpServerOptions so;
  so.header_timeout = std::chrono::seconds(10);
  auto server = net::HttpServer::Listen(fmt::format("127.0.0.1:{}", fl.port), a->Handler(), so);
  if (!server) {
    a->Close();
    fatal(fmt::format("Vantrel no pudo abrir su pantalla: {}", server.error()));
  }
  std::string address = fmt::format("http://127.0.0.1:{}/?k={}", (*server)->Port(), a->Token());
  base::Logf("vantrel: serving on {}", (*server)->Addr());

  // Updates: the installed Windows copy only (Linux has its packages).
  std::unique_ptr<update::Updater> updater;
#ifdef _WIN32
  {
    update::UpdaterOptions uo;
    uo.settings.Version = kVersion;
    uo.installDir = platform::installDir();
    // The new copy waits for this one to end (--wait-pid) before it asks
    // for the single-instance mutex, so nothing has to be let go early.
    uo.busy = [a] { return a->Busy(); };
    uo.closeEngine = [a] {
      a->Close();
      a->WaitTasks(std::chrono::seconds(2));
    };
    updater = update::startUpdater(std::move(uo));
  }
#endif

  if (fl.noWindow) {
    std::fputs("Vantrel listo. Abre esta dirección en el navegador:\n", stdout);
    std::fputs((address + "\n").c_str(), stdout);
    std::fflush(stdout);
    platform::WaitForInterrupt();
  } else {
    platform::runWindow(address, dataDir);
  }

  base::Logf("vantrel: shutting down");
  (*server)->Shutdown(std::chrono::seconds(2));
  updater.reset();
  a->Close();
  // A portal call in flight cannot be cut short; give it a moment, then go
  // without it rather than keep the user waiting.
  bool idle = a->WaitTasks(std::chrono::seconds(2));
  base::Logf("vantrel: stopped");
  log.Close();
  if (!idle) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace
}  // namespace vantrel::cmd

int main(int argc, char** argv) { return vantrel::cmd::run(argc, argv); }
