// The driver against fake USB/IP tools (small shell scripts that print what
// the real tools print and record how they were called) and, for the
// downloads, a local HTTPS server with a certificate made here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/codec.h"
#include "crypto/crypto.h"
#include "net/tcp.h"
#include "net/testing/testcert.h"
#include "net/testing/testtls.h"
#include "platform/tool.h"
#include "usb/driver.h"

namespace vantrel::usb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of fake tools. Every tool appends "name args" to calls.log;
// elevated runs are recorded as "elevated: name args" before the run, and
// the file "elevated" exists in the folder while they run.
class Fakes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the counter together keep test processes that run side by side, and tests
    // within one process, in separate folders. A folder left by an earlier process with the same
    // id is cleared first.
    root = fs::temp_directory_path() / fmt::format("vantrel-usb-{}-{}", ::getpid(), counter++);
    fs::remove_all(root);
    fs::create_directories(root);
    log = root / "calls.log";
  }
  void TearDown() override { fs::remove_all(root); }

  // The Windows tools (usbipd-win, usbip-win2) or the Linux ones, where the
  // test puts them.
  Options options(bool windows) {
    // Only paths are set here. None of these files exist until a test calls tool(), which is how a
    // missing component is played.
    Options o;
    o.dir = (root / "data").string();
    o.tools.windows = windows;
    if (windows) {
      o.tools.server = (root / "usbipd-win" / "usbipd.exe").string();
      o.tools.client = (root / "USBip" / "usbip.exe").string();
    } else {
      // On Linux one usbip program does both the sharing and the connecting, so both fields get
      // the same path and one fake answers for both.
      o.tools.server = o.tools.client = (root / "sbin" / "usbip").string();
      o.tools.daemon = (root / "sbin" / "usbipd").string();
      o.tools.boundDir = (root / "bound").string();
    }
    // Captures the fixture, so a driver made from these options must not run an elevated start
    // after the test object is gone.
    o.elevate = [this](const std::string& file, const std::vector<std::string>& args, bool,
                       std::chrono::milliseconds limit) -> base::Result<int> {
      std::string line = "elevated: " + fs::path(file).filename().string();
      for (const auto& a : args) line += " " + a;
      std::ofstream(log, std::ios::app) << line << "\n";
      // While it runs, the fakes can tell that they have the rights.
      std::ofstream(root / "elevated").flush();
      // The fake tool really runs, so one elevated start leaves two lines in the log: the one
      // written above and the tool's own. The expected call lists below count on such pairs.
      auto run = platform::runTool(file, args, limit);
      // Removed before the result is looked at, so a run that failed doesn't leave later plain
      // runs looking elevated.
      fs::remove(root / "elevated");
      if (!run) return base::Fail(run.error());
      return run->code;
    };
    // Short limits keep the hanging-tool cases quick. The messages those cases expect give this
    // half second as "1 s".
    o.limits.state = o.limits.attach = o.limits.detach = 500ms;
    return o;
  }

  // A fake tool: records its call, then runs `body` (sh).
  void tool(const std::string& path, const std::string& body) {
    // Calling this again for the same path replaces the tool, since the file is opened truncated.
    // Tests use that to change a tool's behaviour under a driver that already exists.
    fs::create_directories(fs::path(path).parent_path());
    // The call is logged before the body runs, so a tool that fails or hangs is still recorded. An
    // empty body makes a tool that succeeds and prints nothing.
    std::ofstream(path) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >>'" << log.string() << "'\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  // A log that doesn't exist reads as no calls. Tests rely on this when they remove the log to
  // start counting afresh.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  static inline int counter = 0;
  fs::path root, log;
};

using Calls = std::vector<std::string>;

// Three devices, one for each way they are treated: 1-2 is not shared yet (null PersistedGuid),
// 1-3 is already bound, and 1-4 is a hub that the driver's list must leave out.
constexpr const char* kState =
    R"js({"Devices": [{"BusId": "1-2", "Description": "Interfaz J2534", "InstanceId": "x", "PersistedGuid": null},)js"
    R"js({"BusId": "1-3", "Description": "Programador", "InstanceId": "x", "PersistedGuid": "{0a}"},)js"
    R"js({"BusId": "1-4", "Description": "USB Hub", "InstanceId": "x", "PersistedGuid": null}]})js";

TEST_F(Fakes, WindowsListAndPrepare) {
  auto o = options(true);
  usbDriver d(o);
  EXPECT_FALSE(d.Status().ShareReady);
  auto none = d.ListUSB();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "falta el componente USB");

  // The doubled braces are fmt's escape: the script gets ${BIND_CODE:-0}, so bind succeeds unless
  // the test sets that variable. The quoted EOF keeps the shell from expanding anything in the
  // JSON.
  tool(o.tools.server,
       fmt::format("case \"$1\" in state) cat <<'EOF'\n{}\nEOF\n;; bind) exit \"${{BIND_CODE:-0}}\";; esac",
                   kState));
  // The same driver object now finds the tool, so the answer has to come from the disk at the time
  // of the call and not from construction.
  EXPECT_TRUE(d.Status().ShareReady);
  EXPECT_FALSE(d.Status().ConnectReady);
  auto list = d.ListUSB();
  ASSERT_TRUE(list) << list.error().Text();
  // Two of the three devices in kState: the hub is dropped.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Detail, "USB · puerto 1-3 · preparado");

  // Already bound: nothing but the state is run.
  ASSERT_TRUE(d.Prepare("1-3"));
  // One state run belongs to ListUSB and one to Prepare. The Status calls ran nothing, and no bind
  // followed for 1-3.
  EXPECT_EQ(calls(), (Calls{"usbipd.exe state", "usbipd.exe state"}));
  fs::remove(log);
  ASSERT_TRUE(d.Prepare("1-2"));
  EXPECT_EQ(calls(), (Calls{"usbipd.exe state", "elevated: usbipd.exe bind --busid 1-2",
                            "usbipd.exe bind --busid 1-2"}));
  fs::remove(log);
  // The bus id is checked before any tool is started, so text that isn't a bus id can't reach a
  // command line. The empty call list below proves the order.
  auto bad = d.Prepare("1-2;calc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "aparato USB no válido");
  EXPECT_EQ(calls(), Calls{});

  ::setenv("BIND_CODE", "5", 1);
  // The fake inherits BIND_CODE from this process and exits with 5, which must come back in the
  // message.
  auto refused = d.Prepare("1-2");
  ::unsetenv("BIND_CODE");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "No se pudo preparar el aparato USB para compartir (código 5).");
}

// One driver goes through each bad answer in turn: output that isn't JSON, a failing exit code
// whose stderr must be quoted, and a run past the time limit.
TEST_F(Fakes, WindowsStateFailures) {
  auto o = options(true);
  usbDriver d(o);
  struct Case {
    std::string body, want;
  } cases[] = {
      {"echo 'not json'", "usbipd.exe state no dio una lista de aparatos válida (no es JSON)"},
      {"echo 'usbipd: error: the service is not running' >&2; exit 3",
       "usbipd.exe state terminó con código 3: usbipd: error: the service is not running"},
      // Hangs past its limit; the exec leaves no shell behind holding the output.
      {"exec sleep 30", "usbipd.exe: no terminó en 1 s"},
  };
  for (const auto& c : cases) {
    tool(o.tools.server, c.body);
    auto t0 = std::chrono::steady_clock::now();
    auto got = d.ListUSB();
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().Text(), c.want);
    // Far below the 30 s sleep, so passing means the wait really ended at the limit. The slack is
    // for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
}

TEST_F(Fakes, WindowsAttachAndDetach) {
  auto o = options(true);
  usbDriver d(o);
  auto missing = d.Attach(3240, "1-2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "falta el componente USB en esta computadora");
  // Detaching something that was never attached succeeds, even with no client tool on the disk.
  EXPECT_TRUE(d.Detach("1-2"));

  // The attach output of each case is in the file "attach"; its exit code in "code".
  tool(o.tools.client, "[ -f '" + (root / "elevated").string() +
                           "' ] && exit 0\n"
                           "case \"$1\" in attach) cat \"$(dirname \"$0\")/attach\"; exit $(cat \"$(dirname "
                           "\"$0\")/code\");; esac");
  // Sets what the next plain attach prints and returns, and clears the log so that each step
  // checks just its own calls.
  auto say = [&](const std::string& out, int code) {
    std::ofstream(fs::path(o.tools.client).parent_path() / "attach") << out;
    std::ofstream(fs::path(o.tools.client).parent_path() / "code") << code;
    fs::remove(log);
  };
  EXPECT_TRUE(d.Status().ConnectReady);

  // Any port but 3240 is refused before the tool runs, as the empty call list shows.
  auto port = d.Attach(3241, "1-2");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().Text(), "el componente USB solo conecta por el puerto 3240");
  EXPECT_EQ(calls(), Calls{});

  // The port number in the output must be remembered: "port 4" here becomes "detach -p 4" below.
  say("usbip: info: succesfully attached to port 4\n", 0);
  ASSERT_TRUE(d.Attach(3240, "1-2"));
  ASSERT_TRUE(d.Detach("1-2"));
  EXPECT_EQ(calls(), (Calls{"usbip.exe attach -r 127.0.0.1 -b 1-2", "usbip.exe detach -p 4"}));
  // Detached once: the second does nothing.
  fs::remove(log);
  ASSERT_TRUE(d.Detach("1-2"));
  EXPECT_EQ(calls(), Calls{});

  // A plain attach that is denied is tried again elevated. The elevated start hands back only an
  // exit code, so no port number is known and the later detach has to use --all.
  say("usbip: error: Access is denied.\n", 1);
  ASSERT_TRUE(d.Attach(3240, "1-2"));
  ASSERT_TRUE(d.Detach("1-2"));
  EXPECT_EQ(calls(),
            (Calls{"usbip.exe attach -r 127.0.0.1 -b 1-2", "elevated: usbip.exe attach -r 127.0.0.1 -b 1-2",
                   "usbip.exe attach -r 127.0.0.1 -b 1-2", "usbip.exe detach --all"}));

  // Attached, but the output names no port: nothing to detach later.
  say("done\n", 0);
  ASSERT_TRUE(d.Attach(3240, "1-2"));
  ASSERT_TRUE(d.Detach("1-2"));
  EXPECT_EQ(calls(), (Calls{"usbip.exe attach -r 127.0.0.1 -b 1-2"}));

  // The message expected is the error line alone, without the blank line before it, the spaces
  // around it or the line after it.
  say("\n  usbip: error: cannot connect to 127.0.0.1:3240  \nmore\n", 2);
  auto failed = d.Attach(3240, "1-2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "usbip: error: cannot connect to 127.0.0.1:3240");
  // With no output to quote, the message falls back to the tool's name and its exit code.
  say("", 9);
  failed = d.Attach(3240, "1-2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "usbip.exe attach terminó con código 9");

  tool(o.tools.client, "exec sleep 30");
  auto t0 = std::chrono::steady_clock::now();
  auto hung = d.Attach(3240, "1-2");
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().Text(), "usbip.exe: no terminó en 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(Fakes, LinuxTools) {
  auto o = options(false);
  // Nothing serves there: preparing starts the server.
  o.serverAddr = "127.0.0.1:1";
  usbDriver d(o);
  EXPECT_FALSE(d.Status().ShareReady);
  tool(
      o.tools.server,
      "case \"$1\" in\n"
      "list) printf ' - busid 1-2 (1234:5678)\\n   Acme : VCI (1234:5678)\\n\\n - busid 1-3 (046d:c31c)\\n"
      "   Logitech, Inc. : Keyboard K120 (046d:c31c)\\n\\n';;\n"
      "port) printf 'Imported USB devices\\n====================\\nPort 03: <Port in Use> at High "
      "Speed(480Mbps)\\n"
      "       unknown vendor : unknown product (1234:5678)\\n       3-1 -> usbip://127.0.0.1:3240/1-2\\n';;\n"
      "esac");
  EXPECT_FALSE(d.Status().ShareReady);  // no usbipd
  // Sharing on Linux needs usbipd as well as usbip, so ShareReady turns true only with this second
  // file.
  tool(o.tools.daemon, "");
  EXPECT_TRUE(d.Status().ShareReady);
  EXPECT_TRUE(d.Status().ConnectReady);

  auto list = d.ListUSB();
  ASSERT_TRUE(list) << list.error().Text();
  // The keyboard is left out, so one of the two listed devices remains.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "Acme : VCI");

  fs::remove(log);
  ASSERT_TRUE(d.Prepare("1-2"));
  // Nothing answers at serverAddr, so after the bind the daemon is started too, each with its own
  // elevated run.
  EXPECT_EQ(calls(),
            (Calls{"elevated: usbip bind -b 1-2", "usbip bind -b 1-2", "elevated: usbipd -D", "usbipd -D"}));

  // Bound, and the server answers: nothing runs.
  fs::create_directories(root / "bound" / "1-2");
  // Port 0 lets the system pick a free port. The listener must stay alive through Prepare, because
  // a server that answers is what keeps usbipd from being started.
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  o.serverAddr = fmt::format("127.0.0.1:{}", (*ln)->Port());
  usbDriver served(o);
  fs::remove(log);
  ASSERT_TRUE(served.Prepare("1-2"));
  EXPECT_EQ(calls(), Calls{});
  auto again = served.ListUSB();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].Detail, "USB · puerto 1-2 · preparado");

  fs::remove(log);
  ASSERT_FALSE(d.Attach(3241, "1-2"));
  ASSERT_TRUE(d.Attach(3240, "1-2"));
  ASSERT_TRUE(d.Detach("1-2"));
  // Attach goes straight to the elevated start here, with no plain try first. The port is then
  // looked up with a plain "usbip port", and its "03" becomes "-p 3". The refused port 3241 left
  // no line.
  EXPECT_EQ(calls(), (Calls{"elevated: usbip attach -r 127.0.0.1 -b 1-2", "usbip attach -r 127.0.0.1 -b 1-2",
                            "usbip port", "elevated: usbip detach -p 3", "usbip detach -p 3"}));

  // There is no download on Linux: the error has to name the system package to install.
  auto inst = d.Install("share");
  ASSERT_FALSE(inst);
  EXPECT_NE(inst.error().Text().find("paquete usbip"), std::string::npos) << inst.error().Text();
}

// --- downloads ---

using net::testing::Cert;
using net::testing::MakeCert;

using FileServer = net::testing::TlsFileServer;

class Downloads : public Fakes {
 protected:
  void SetUp() override {
    Fakes::SetUp();
    // The certificate made for this test has to be on disk before a download starts, since
    // SSL_CERT_FILE makes the TLS library trust what this file holds.
    certFile = root / "ca.pem";
    std::ofstream(certFile) << cert.cert_pem;
    ::setenv("SSL_CERT_FILE", certFile.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    Fakes::TearDown();
  }

  // A Windows driver whose share package is `body` at `path`, and whose
  // installer (the elevated PowerShell run) exits with `code`, putting the
  // server tool in place when `installs`.
  Options installing(const std::string& path, const std::string& body, int code, bool installs) {
    auto o = options(true);
    o.share.url = server.URL(path);
    // The pinned digest and size come from `body`, not from what the server sends for `path`.
    // Serving something else at that path is how a test plays a wrong download.
    o.share.sha256 = base::HexEncode(
        crypto::Sha256(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
    o.share.size = body.size();
    // Stands in for the PowerShell run and executes nothing. `o` is captured by value, before its
    // own elevate is set, so the function stays usable after this one returns.
    o.elevate = [this, o, code, installs](const std::string& file, const std::vector<std::string>& args,
                                          bool visible, std::chrono::milliseconds) -> base::Result<int> {
      std::ofstream(log, std::ios::app)
          << "elevated: " << file << (visible ? " visible" : " hidden") << " " << args.size() << "\n";
      // The last argument is the encoded script. Keeping it lets tests read what would have run,
      // and an empty list proves that no installer was started.
      scripts.push_back(args.empty() ? "" : args.back());
      if (installs) tool(o.tools.server, "");
      return code;
    };
    return o;
  }
  fs::path part(const Options& o) { return fs::path(o.dir) / "downloads" / (o.share.fileName + ".part"); }
  fs::path target(const Options& o) { return fs::path(o.dir) / "downloads" / o.share.fileName; }

  // Declared before the server, which is built from it: members are initialised in this order.
  Cert cert = MakeCert();
  FileServer server{cert};
  fs::path certFile;
  std::vector<std::string> scripts;
};

TEST_F(Downloads, OnlyThePinnedFileIsInstalled) {
  // The refused files differ from this in one respect each: /long.msi has 100001 bytes, and
  // /other.msi has the same 100000 bytes of another letter, so only the digest can tell it apart.
  const std::string body(100000, 'm');
  server.File("/usbipd.msi", body);
  server.File("/long.msi", body + "x");
  server.File("/other.msi", std::string(100000, 'n'));
  // The redirect carries a body of its own, "abc". If those bytes got into the file, the digest
  // would no longer match.
  server.Set("/moved", "HTTP/1.1 302 Found\r\nLocation: " + server.URL("/usbipd.msi") +
                           "\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  const std::string notExpected =
      "El componente USB que llegó no es el esperado; no se instaló por seguridad.";

  struct Case {
    std::string name, path;
    std::string want;  // "" success
  } refused[] = {
      {"one byte too long", "/long.msi", notExpected},
      {"another file of the same size", "/other.msi", notExpected},
      {"not there", "/none.msi", "No se pudo bajar el componente USB (HTTP 404)."},
  };
  for (const auto& c : refused) {
    auto o = installing(c.path, body, 0, true);
    usbDriver d(o);
    auto st = d.Install("share");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
    // A refused download leaves neither the partial file nor the final one, so a later install
    // can't pick it up.
    EXPECT_FALSE(fs::exists(part(o))) << c.name;
    EXPECT_FALSE(fs::exists(target(o))) << c.name;
    EXPECT_TRUE(scripts.empty()) << c.name << ": the installer ran";
  }

  // Through the release host's redirect; installed, restart required.
  auto o = installing("/moved", body, 3010, true);
  usbDriver d(o);
  int before = server.Requests();
  auto st = d.Install("share");
  ASSERT_TRUE(st) << st.error().Text();
  // One request for the redirect and one for the file it points to.
  EXPECT_EQ(server.Requests(), before + 2);
  EXPECT_FALSE(fs::exists(part(o)));
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(calls(), (Calls{"elevated: powershell.exe hidden 6"}));
  // PowerShell takes an encoded script as Base64 of UTF-16LE text.
  auto script = base::Base64Decode(scripts[0]);
  ASSERT_TRUE(script);
  std::string utf16le(script->begin(), script->end());
  std::string ascii;
  // Keeps the low byte of each two-byte unit, which is enough to search for an ASCII path.
  for (size_t i = 0; i < utf16le.size(); i += 2) ascii += utf16le[i];
  EXPECT_NE(ascii.find("'" + target(o).string() + "'"), std::string::npos) << ascii;

  // The download is there and intact: nothing is downloaded again.
  before = server.Requests();
  ASSERT_TRUE(d.Install("share"));
  // The installer ran a second time, but the file kept from the first install was used without
  // asking the server.
  EXPECT_EQ(server.Requests(), before);
  EXPECT_EQ(scripts.size(), 2u);
}

TEST_F(Downloads, InstallerOutcomes) {
  const std::string body = "installer";
  server.File("/f", body);
  struct Case {
    std::string name;
    int code;
    bool installs;
    std::string want;
  } cases[] = {
      {"done", 0, true, ""},
      {"done, restart required", 3010, true, ""},
      {"the copy's digest differed", 97, false,
       "El componente USB que llegó no es el esperado; no se instaló por seguridad."},
      {"failed", 1603, false, "La instalación del componente USB no terminó bien (código 1603)."},
      // What Wine's stand-in PowerShell does: nothing, successfully.
      {"did nothing", 0, false,
       "La instalación del componente USB terminó, pero usbipd.exe no quedó instalado."},
  };
  for (const auto& c : cases) {
    // Removes the tool an earlier case put in place. Otherwise "did nothing" would find usbipd.exe
    // there and pass as installed.
    fs::remove_all(root / "usbipd-win");
    auto o = installing("/f", body, c.code, c.installs);
    usbDriver d(o);
    auto st = d.Install("share");
    // An empty text stands for success, so both kinds of case go through one comparison.
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.name;
  }
}

TEST_F(Downloads, PlaceholdersAreRefusedBeforeAnything) {
  server.File("/f", "x");
  auto o = installing("/f", "x", 0, true);
  // With the unpinned digest the package counts as not yet chosen, even though its address and
  // size are valid. The connect side uses the program's own package entry.
  o.share.sha256 = std::string(kUnpinnedDigest);
  o.connect = connectPackage();
  usbDriver d(o);
  for (const char* side : {"share", "connect"}) {
    auto st = d.Install(side);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("todavía no puede instalar el componente USB"), std::string::npos)
        << st.error().Text();
  }
  // The server is new for this test, so zero requests means that the refusal came before any
  // download.
  EXPECT_EQ(server.Requests(), 0);
  EXPECT_TRUE(scripts.empty());
}

}  // namespace
}  // namespace vantrel::usb
