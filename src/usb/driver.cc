#include "usb/driver.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/file.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "net/http_client.h"
#include "net/tcp.h"
#include "platform/elevate.h"
#include "platform/powershell.h"
#include "platform/tool.h"

namespace vantrel::usb {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr const char* kBadDevice = "aparato USB no válido";
constexpr const char* kNoServerTool = "falta el componente USB";
constexpr const char* kNoClientTool = "falta el componente USB en esta computadora";
constexpr const char* kNotExpected =
    "El componente USB que llegó no es el esperado; no se instaló por seguridad.";
// Attach refuses another port, and linuxImportedPort looks for this one in the client's listing.
constexpr int kUSBIPPort = 3240;
// The exit code of the installer script when the copy has the wrong digest. The script also passes
// on the installer's own codes, so this one must stay distinct from them.
constexpr int kDigestMismatch = 97;
// Windows Installer's code for an installation that succeeded but needs a restart; Install takes
// it as success.
constexpr int kRestartRequired = 3010;
// Five redirects are followed, so a download makes at most six requests.
constexpr int kMaxRedirects = 5;

// Splits at either kind of slash, so Windows and POSIX paths both give their last part. A path
// without one is returned whole.
std::string toolName(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Works byte by byte without the locale, so the length stays the same and UTF-8 sequences are not
// touched.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ASCII letters and the upper-case letters of Latin-1 (À..Þ but ×, two
// bytes in UTF-8) to lower case; everything else as it is.
std::string foldLower(std::string_view s) {
  std::string out = asciiLower(s);
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    auto b0 = static_cast<unsigned char>(out[i]), b1 = static_cast<unsigned char>(out[i + 1]);
    // Ó is C3 93 and becomes C3 B3, ó, so "RATÓN" is found as "ratón". The length does not change,
    // as both forms take two bytes.
    if (b0 == 0xC3 && b1 >= 0x80 && b1 <= 0x9E && b1 != 0x97) out[i + 1] = static_cast<char>(b1 + 0x20);
  }
  return out;
}

// Bytes outside ASCII are not word bytes, so an accented letter counts as a word boundary.
bool wordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// False for an empty text, which is how validBusID refuses "1-" and "1-2..3".
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Skips blank lines. An empty result means there was nothing to quote, and callers then leave the
// detail out.
std::string firstLine(std::string_view out) {
  while (!out.empty()) {
    auto nl = out.find('\n');
    auto line = base::TrimSpace(out.substr(0, nl));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return {};
}

// A tool run that must end with exit code 0: otherwise an error naming the
// tool, its code and the first line it printed.
base::Result<platform::ToolRun> runOK(const std::string& exe, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) {
  // A tool that could not be run at all keeps its own error; the text below is for one that ran
  // and failed.
  auto run = platform::runTool(exe, args, limit);
  if (!run) return run;
  if (run->code != 0) {
    std::string line = firstLine(run->Combined());
    return base::Failf("{} {} terminó con código {}{}{}", toolName(exe), args.empty() ? "" : args[0],
                       run->code, line.empty() ? "" : ": ", line);
  }
  return run;
}

bool exists(const std::string& path) {
  // With an error code the call does not throw; a path that cannot be examined counts as absent.
  std::error_code ec;
  return fs::exists(path, ec);
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

Package sharePackage() {
  return {"usbipd-win_5.3.0_x64.msi",
          "https://github.com/dorssel/usbipd-win/releases/download/v5.3.0/usbipd-win_5.3.0_x64.msi",
          std::string(kUnpinnedDigest), 0};
}

Package connectPackage() {
  return {"USBip-0.9.8.1-x64.exe",
          "https://github.com/vadimgrn/usbip-win2/releases/download/v.0.9.8.1/USBip-0.9.8.1-x64.exe",
          std::string(kUnpinnedDigest), 0};
}

// Install goes on only with a size, an address and a digest of 64 lower-case hex digits. Letter
// case matters because download compares the digest as text.
bool unpinned(const Package& p) {
  if (p.size == 0 || p.url.empty() || p.sha256.size() != 64) return true;
  return !std::all_of(p.sha256.begin(), p.sha256.end(),
                      [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The id becomes an argument of elevated tools and, on Linux, a file name under boundDir. Allowing
// only digits, one dash and dots between numbers keeps spaces, slashes and options out of both.
bool validBusID(std::string_view s) {
  // ^[0-9]{1,3}-[0-9]{1,3}(\.[0-9]{1,3}){0,6}$
  auto dash = s.find('-');
  if (dash == std::string_view::npos) return false;
  auto first = s.substr(0, dash);
  if (!isDigits(first) || first.size() > 3) return false;
  std::string_view rest = s.substr(dash + 1);
  int parts = 0;
  for (;;) {
    auto dot = rest.find('.');
    auto part = rest.substr(0, dot);
    if (!isDigits(part) || part.size() > 3) return false;
    // One number after the dash plus six dotted ones makes seven: 1-1.2.3.4.5.6.7 passes and one
    // more part fails.
    if (++parts > 7) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

// Looks for whole words only: "USB Hub" is filtered, while "GitHub key" is not, because a word
// byte stands before "hub". The word list must be in lower case, since the description is folded
// before the search.
bool classFiltered(std::string_view description) {
  static constexpr std::string_view kWords[] = {"hub",         "keyboard",  "teclado",  "mouse",  "ratón",
                                                "raton",       "bluetooth", "webcam",   "camera", "cámara",
                                                "fingerprint", "huella",    "touchpad", "audio"};
  std::string d = foldLower(description);
  for (std::string_view w : kWords) {
    // The search goes on one byte after a hit inside a longer word, so "mousepad mouse" still
    // matches on its second word.
    for (size_t at = d.find(w); at != std::string::npos; at = d.find(w, at + 1)) {
      bool startOK = at == 0 || !wordByte(d[at - 1]);
      bool endOK = at + w.size() == d.size() || !wordByte(d[at + w.size()]);
      if (startOK && endOK) return true;
    }
  }
  return false;
}

// One malformed device fails the whole list instead of being dropped from it. A missing or null
// "Devices" gives an empty list, not an error.
base::Result<std::vector<ServerDevice>> parseServerState(std::string_view text) {
  auto bad = [](std::string_view why) {
    return base::Failf("usbipd.exe state no dio una lista de aparatos válida ({})", why);
  };
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return bad("no es JSON");
  if (!j.is_object()) return bad("no es un objeto");
  std::vector<ServerDevice> out;
  auto it = j.find("Devices");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return bad("\"Devices\" no es una lista");
  // A missing member or null counts as an empty text, as when the server
  // leaves it out; any other type means the output is not what we know.
  auto text_of = [](const Json& d, const char* key, bool& ok) -> std::optional<std::string> {
    auto m = d.find(key);
    if (m == d.end() || m->is_null()) return std::nullopt;
    if (!m->is_string()) {
      ok = false;
      return std::nullopt;
    }
    return m->get<std::string>();
  };
  out.reserve(it->size());
  for (const auto& d : *it) {
    if (!d.is_object()) return bad("un aparato no es un objeto");
    // Shared by the three reads below and tested once after them. It is needed because nullopt
    // alone does not tell a missing member from one of the wrong type.
    bool ok = true;
    ServerDevice dev;
    // A device without a bus id is kept in this list; shareable leaves it out.
    dev.busid = text_of(d, "BusId", ok);
    dev.description = text_of(d, "Description", ok).value_or("");
    // Only the presence of the member counts; its text is not used.
    dev.bound = text_of(d, "PersistedGuid", ok).has_value();
    if (!ok) return bad("un texto de un aparato no es texto");
    out.push_back(std::move(dev));
  }
  return out;
}

// Reads the listing line by line: a busid line adds a device and the next line that is not blank
// gives its description. Whether it is bound does not appear in the listing, so the callback is
// asked.
std::vector<ServerDevice> parseLinuxList(std::string_view out,
                                         const std::function<bool(const std::string&)>& bound) {
  // " - busid 1-1.2 (0bda:0129)" then the names line
  // "   Realtek Semiconductor Corp. : RTS5129 Card Reader Controller (0bda:0129)".
  std::vector<ServerDevice> devs;
  // True only after a device has been added, so devs.back() below has an element. It is cleared
  // once a name is taken, and further lines up to the next busid line are ignored.
  bool wantName = false;
  while (!out.empty()) {
    auto nl = out.find('\n');
    auto line = base::TrimSpace(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (line.starts_with("- busid ")) {
      // Eight is the length of "- busid ". From "- busid 1-1.2 (0bda:0129)" the id is "1-1.2".
      auto rest = line.substr(8);
      auto id = std::string(rest.substr(0, rest.find(' ')));
      ServerDevice d;
      d.busid = id;
      d.bound = bound && bound(id);
      devs.push_back(std::move(d));
      wantName = true;
      continue;
    }
    if (wantName && !line.empty()) {
      // Without the trailing "(vendor:product)".
      if (line.ends_with(")")) {
        // The last " (" is taken so that brackets inside the name survive: "Reader (v2)
        // (0bda:0129)" gives "Reader (v2)".
        auto open = line.rfind(" (");
        if (open != std::string_view::npos) line = base::TrimSpace(line.substr(0, open));
      }
      devs.back().description = std::string(line);
      wantName = false;
    }
  }
  return devs;
}

std::vector<devices::LocalDevice> shareable(const std::vector<ServerDevice>& devices) {
  std::vector<devices::LocalDevice> out;
  for (const auto& d : devices) {
    if (!d.busid || !validBusID(*d.busid) || classFiltered(d.description)) continue;
    devices::LocalDevice l;
    l.ID = "u-" + *d.busid;
    l.Name = std::string(base::TrimSpace(d.description));
    if (l.Name.empty()) l.Name = "Aparato USB";
    l.Mode = "usb";
    l.Detail = "USB · puerto " + *d.busid + (d.bound ? " · preparado" : "");
    l.Local = *d.busid;
    out.push_back(std::move(l));
  }
  return out;
}

// The first occurrence followed by white space and digits wins: "Attached to port 7" gives "7". No
// such occurrence gives an empty text.
std::string attachedPort(std::string_view out) {
  // (?i)attached to port\s+(\d+)
  std::string low = asciiLower(out);
  constexpr std::string_view kWords = "attached to port";
  for (size_t at = low.find(kWords); at != std::string::npos; at = low.find(kWords, at + 1)) {
    size_t i = at + kWords.size(), spaces = i;
    while (i < low.size() && (low[i] == ' ' || (low[i] >= '\t' && low[i] <= '\r'))) ++i;
    // At least one blank is required: "attached to port7" is passed over and the search goes on.
    if (i == spaces) continue;
    size_t digits = i;
    while (i < low.size() && low[i] >= '0' && low[i] <= '9') ++i;
    if (i > digits) return low.substr(digits, i - digits);
  }
  return {};
}

std::string linuxImportedPort(std::string_view out, std::string_view busid) {
  // "Port 00: <Port in Use> at High Speed(480Mbps)" ... then
  // "       3-1 -> usbip://127.0.0.1:3240/1-2".
  std::string port;
  // The caller compares nothing further, so the whole address is matched at the end of the line;
  // 1-2 does not match a line for 1-2.1.
  const std::string want = fmt::format("-> usbip://127.0.0.1:{}/{}", kUSBIPPort, busid);
  // The port number stands on a line above the device it belongs to, so port is carried along
  // until an address matches.
  while (!out.empty()) {
    auto nl = out.find('\n');
    auto line = base::TrimSpace(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (line.starts_with("Port ")) {
      // In "Port 00: ..." the colon is at 7, so two characters are taken from position 5. Without
      // a colon the length is 0, and an empty number is not digits.
      auto num = line.substr(5, line.find(':') == std::string_view::npos ? 0 : line.find(':') - 5);
      // Going through a number drops leading zeros, so "00" becomes "0". A header without a number
      // clears port, so that the device below it is not given the previous port.
      port = isDigits(num) ? std::to_string(std::atoi(std::string(num).c_str())) : std::string();
    } else if (!port.empty() && line.ends_with(want)) {
      return port;
    }
  }
  return {};
}

// Builds the script that Install runs elevated. The download was written without elevation, so the
// script first copies it to a folder under Program Files, then hashes and starts that copy. A
// change to the downloaded file after the copy was made therefore has no effect on what is
// installed.
std::string installerScript(const std::string& side, const Package& p, const std::string& downloaded) {
  std::string digest = p.sha256;
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  std::string s;
  // Ends the script when a copy or hash command fails, instead of going on to the installation.
  s += "$ErrorActionPreference = 'Stop'\n";
  s += "$dir = Join-Path $env:ProgramFiles 'Vantrel-setup'\n";
  s += "if (-not (Test-Path -LiteralPath $dir)) { New-Item -ItemType Directory -Path $dir | Out-Null }\n";
  // The names stand inside single quotes in the script, so they go through psQuote first.
  s += "$copy = Join-Path $dir '" + platform::psQuote(p.fileName) + "'\n";
  s += "Copy-Item -LiteralPath '" + platform::psQuote(downloaded) + "' -Destination $copy -Force\n";
  s += "if ((Get-FileHash -LiteralPath $copy -Algorithm SHA256).Hash -ne '" + digest + "') {\n";
  s += "  Remove-Item -LiteralPath $copy -Force\n";
  s += fmt::format("  exit {}\n", kDigestMismatch);
  s += "}\n";
  // The connect package is a program started directly with its own silent switches; the other is
  // an MSI, which msiexec has to open.
  if (side == "connect") {
    s += "$p = Start-Process -FilePath $copy -ArgumentList '/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP-' "
         "-Wait -PassThru\n";
    s += "$code = $p.ExitCode\n";
  } else {
    // The copy lies under Program Files, whose name has a space, and Start-Process joins its
    // arguments without quoting them; hence the added double quotes. -PassThru returns the process
    // object that ExitCode is read from.
    s += "$p = Start-Process -FilePath 'msiexec.exe' -ArgumentList @('/i', ('\"' + $copy + '\"'), '/qn', "
         "'/norestart') -Wait -PassThru\n";
    s += "$code = $p.ExitCode\n";
    // The server's firewall rule admits only this computer: the link
    // reaches it through the engine on 127.0.0.1.
    s += "netsh advfirewall firewall set rule name=usbipd new remoteip=127.0.0.1 | Out-Null\n";
  }
  s += "Remove-Item -LiteralPath $copy -Force -ErrorAction SilentlyContinue\n";
  // The installer's code is the script's result, so trouble in the clean-up does not turn an
  // installation into a failure.
  s += "exit $code\n";
  return s;
}

usbDriver::usbDriver(Options o) : opt_(std::move(o)) {}

// The elevated runs of this class go through here, so an elevate function in the options replaces
// the platform's own for all of them.
base::Result<int> usbDriver::elevate(const std::string& file, const std::vector<std::string>& args,
                                     bool visible, std::chrono::milliseconds limit) {
  if (opt_.elevate) return opt_.elevate(file, args, visible, limit);
  return platform::runElevated(file, args, visible, limit);
}

devices::USBStatus usbDriver::Status() {
  devices::USBStatus s;
  const auto& t = opt_.tools;
  s.ShareReady = platform::FileExists(t.server) && (t.windows || platform::FileExists(t.daemon));
  s.ConnectReady = platform::FileExists(t.client);
  return s;
}

base::Result<std::vector<ServerDevice>> usbDriver::state() {
  const auto& t = opt_.tools;
  if (!platform::FileExists(t.server)) return base::Fail(base::Error(kNoServerTool));
  if (t.windows) {
    auto run = runOK(t.server, {"state"}, opt_.limits.state);
    if (!run) return base::Fail(run.error());
    return parseServerState(run->out);
  }
  auto run = runOK(t.server, {"list", "-l"}, opt_.limits.state);
  if (!run) return base::Fail(run.error());
  // On Linux a device is bound when an entry with its bus id exists in boundDir; Prepare uses the
  // same test.
  return parseLinuxList(run->out, [&](const std::string& id) { return exists(t.boundDir + "/" + id); });
}

base::Result<std::vector<devices::LocalDevice>> usbDriver::ListUSB() {
  auto devs = state();
  if (!devs) return base::Fail(devs.error());
  return shareable(*devs);
}

// Looks whether the device is already bound before asking for elevation, so a repeated call does
// not bind it again. The id is checked first because it goes into a path and into elevated
// arguments.
base::Status usbDriver::Prepare(const std::string& busid) {
  if (!validBusID(busid)) return base::Fail(base::Error(kBadDevice));
  const auto& t = opt_.tools;
  bool bound = false;
  if (t.windows) {
    auto devs = state();
    if (!devs) return base::Fail(devs.error());
    // busid is optional in ServerDevice; an absent one never equals the text asked for.
    bound = std::any_of(devs->begin(), devs->end(),
                        [&](const ServerDevice& d) { return d.busid == busid && d.bound; });
  } else {
    if (!platform::FileExists(t.server)) return base::Fail(base::Error(kNoServerTool));
    bound = exists(t.boundDir + "/" + busid);
  }
  if (!bound) {
    auto code = t.windows ? elevate(t.server, {"bind", "--busid", busid}, false, opt_.limits.elevated)
                          : elevate(t.server, {"bind", "-b", busid}, false, opt_.limits.elevated);
    if (!code) return base::Fail(code.error());
    if (*code != 0)
      return base::Failf("No se pudo preparar el aparato USB para compartir (código {}).", *code);
  }
  // Needed for a device that was already bound too, since that does not show that the server is
  // running.
  if (!t.windows) return ensureDaemon();
  return {};
}

// usbipd-win is a service that always runs; the Linux server is a program
// that nobody may have started yet.
base::Status usbDriver::ensureDaemon() {
  // A connection that opens is proof enough of a listening server, so it is closed again at once.
  // With no answer inside a second the daemon is started.
  if (auto c = net::DialTimeout(opt_.serverAddr, std::chrono::seconds(1)); c) {
    (void)(*c)->Close();
    return {};
  }
  const auto& t = opt_.tools;
  if (!platform::FileExists(t.daemon)) return base::Fail(base::Error(kNoServerTool));
  // -D sends the daemon to the background, so the elevated call can return while it runs.
  auto code = elevate(t.daemon, {"-D"}, false, opt_.limits.elevated);
  if (!code) return base::Fail(code.error());
  if (*code != 0) return base::Failf("No se pudo arrancar el servidor USB (código {}).", *code);
  return {};
}

// An empty text means the client lists no device with this bus id; an error means the listing
// itself failed.
base::Result<std::string> usbDriver::linuxPort(const std::string& busid) {
  auto run = runOK(opt_.tools.client, {"port"}, opt_.limits.state);
  if (!run) return base::Fail(run.error());
  return linuxImportedPort(run->out, busid);
}

// On Linux attaching goes straight to an elevated run. On Windows it is tried with the user's own
// rights first and repeated with elevation only when the output speaks of missing rights.
base::Status usbDriver::Attach(int port, const std::string& busid) {
  const auto& t = opt_.tools;
  if (!platform::FileExists(t.client)) return base::Fail(base::Error(kNoClientTool));
  if (!validBusID(busid)) return base::Fail(base::Error(kBadDevice));
  // The USB/IP clients always dial this port.
  if (port != kUSBIPPort) return base::Failf("el componente USB solo conecta por el puerto {}", kUSBIPPort);
  const std::vector<std::string> args = {"attach", "-r", "127.0.0.1", "-b", busid};
  // An empty port still records that the device is attached, only without a known number; Detach
  // handles that case on its own.
  auto remember = [&](std::string p) {
    std::lock_guard lk(mu_);
    ports_[busid] = std::move(p);
  };

  if (!t.windows) {
    // Attaching writes to the kernel's virtual host controller: root only.
    auto code = elevate(t.client, args, false, opt_.limits.elevated);
    if (!code) return base::Fail(code.error());
    if (*code != 0)
      return base::Failf("usbip attach terminó con código {} (¿está cargado el módulo vhci-hcd?)", *code);
    auto p = linuxPort(busid);
    // The device is attached by now, so a failed port query is not an error. The empty entry makes
    // Detach ask again.
    remember(p ? *p : std::string());
    return {};
  }

  auto run = platform::runTool(t.client, args, opt_.limits.attach);
  if (run && run->code == 0) {
    if (auto p = attachedPort(run->Combined()); !p.empty()) remember(p);
    return {};
  }
  std::string out = run ? run->Combined() : std::string();
  std::string low = asciiLower(out);
  // "Access is denied." contains the first of these words. The output was lowered before, so
  // letter case does not matter.
  if (low.find("denied") != std::string::npos || low.find("privilege") != std::string::npos ||
      low.find("administrator") != std::string::npos) {
    auto code = elevate(t.client, args, false, opt_.limits.elevated);
    if (!code) return base::Fail(code.error());
    if (*code != 0) return base::Failf("código {}", *code);
    // An elevated run returns only its exit code, so there is no output to read the port from.
    remember("");
    return {};
  }
  // The tool's own first line is preferred, then the reason it could not run. The last line is
  // reached only when run holds a result, so run->code can be read.
  if (auto line = firstLine(out); !line.empty()) return base::Fail(base::Error(line));
  if (!run) return base::Fail(run.error());
  return base::Failf("{} attach terminó con código {}", toolName(t.client), run->code);
}

// Acts only on devices that have an entry in ports_; for others it succeeds without running
// anything.
base::Status usbDriver::Detach(const std::string& busid) {
  const auto& t = opt_.tools;
  if (!platform::FileExists(t.client)) return {};
  std::string port;
  {
    // The entry is taken out under the lock, so of two calls at once only one runs the tool. The
    // lock is released before that, because the tool can be slow.
    std::lock_guard lk(mu_);
    auto it = ports_.find(busid);
    if (it == ports_.end()) return {};
    port = std::move(it->second);
    ports_.erase(it);
  }
  if (!t.windows) {
    if (port.empty()) {
      auto p = linuxPort(busid);
      if (!p) return base::Fail(p.error());
      // The client no longer lists the device, so there is nothing left to detach.
      if (p->empty()) return {};
      port = *p;
    }
    auto code = elevate(t.client, {"detach", "-p", port}, false, opt_.limits.elevated);
    if (!code) return base::Fail(code.error());
    if (*code != 0) return base::Failf("usbip detach terminó con código {}", *code);
    return {};
  }
  // Without a port number only --all is possible here, and it is not limited to busid.
  std::vector<std::string> args = port.empty() ? std::vector<std::string>{"detach", "--all"}
                                               : std::vector<std::string>{"detach", "-p", port};
  auto run = runOK(t.client, args, opt_.limits.detach);
  if (!run) return base::Fail(run.error());
  return {};
}

// On Windows the steps depend on each other: a package with known size and digest, the download,
// the elevated script, its exit code and last the tool's file. Any side other than "connect" means
// the sharing package.
base::Status usbDriver::Install(const std::string& side) {
  const auto& t = opt_.tools;
  if (!t.windows) {
    // Never a package manager run from here: the user's system decides.
    return base::Failf(
        "En Linux el componente USB es el paquete usbip de tu sistema: instálalo (por ejemplo, sudo apt "
        "install "
        "usbip) y vuelve a abrir Vantrel.");
  }
  const Package& p = side == "connect" ? opt_.connect : opt_.share;
  // Tested before downloading, as there would be no size or digest to compare the file with.
  if (unpinned(p)) {
    return base::Failf(
        "Esta versión de Vantrel todavía no puede instalar el componente USB ({}): instálalo desde su página "
        "oficial.",
        p.fileName);
  }
  auto file = download(p);
  if (!file) return base::Fail(file.error());
  std::string script = installerScript(side, p, *file);
  // -EncodedCommand takes the script in Base64, so its quotes and line feeds do not have to
  // survive the command line.
  auto code = elevate("powershell.exe",
                      {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                       platform::encodePS(script)},
                      side == "connect", opt_.limits.install);
  if (!code) return base::Fail(code.error());
  // Tested ahead of the general failure so that a wrong digest gets its own message and not just a
  // number.
  if (*code == kDigestMismatch) return base::Fail(base::Error(kNotExpected));
  if (*code != 0 && *code != kRestartRequired)
    return base::Failf("La instalación del componente USB no terminó bien (código {}).", *code);
  // An installer that reports success but left no tool behind (a consent
  // given to a program that did nothing) is no success.
  const std::string& tool = side == "connect" ? t.client : t.server;
  if (!platform::FileExists(tool))
    return base::Failf("La instalación del componente USB terminó, pero {} no quedó instalado.",
                       toolName(tool));
  return {};
}

// Returns the path of a file whose digest matched, either kept from an earlier call or newly
// fetched.
base::Result<std::string> usbDriver::download(const Package& p) {
  fs::path dir = fs::path(opt_.dir) / "downloads";
  if (auto st = base::MakeDirs(dir); !st) return base::Fail(st.error());
  fs::path target = dir / p.fileName;
  if (auto have = base::ReadFile(target, p.size);
      have && base::HexEncode(crypto::Sha256(*have)) == p.sha256) {
    return target.string();
  }

  // The body is written under another name and renamed after the checks, so a download that was
  // cut short never carries the final name.
  fs::path part = target;
  part += ".part";
  net::HttpClientOptions ho;
  ho.timeout = opt_.limits.download;
  // One byte over the expected size, so a longer body shows up in got instead of being cut to the
  // right length: for 100 bytes the limit is 101.
  ho.max_body = static_cast<size_t>(p.size) + 1;
  net::HttpClient client(ho);
  std::string url = p.url;
  // Each hop starts with a new file, hasher and count, so the body of a redirect answer does not
  // mix with the package.
  for (int hop = 0;; ++hop) {
    removeQuietly(part);
    auto made = base::CreateNewFile(part);
    if (!made) return base::Fail(made.error());
    std::unique_ptr<base::FileWriter> w = std::move(*made);
    crypto::Sha256Hasher hasher;
    std::uint64_t got = 0;
    std::optional<base::Error> writeErr;
    net::HttpClientRequest req;
    req.url = url;
    req.on_body = [&](std::string_view chunk) -> base::Status {
      auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
      got += chunk.size();
      hasher.Update(bytes);
      if (auto st = w->Write(bytes); !st) {
        // Kept aside because a failed write also ends the request; it is tested first below, so
        // that a full disk is not reported as an internet problem.
        writeErr = st.error();
        return st;
      }
      return {};
    };
    auto resp = client.Do(req);
    auto closed = w->Close();
    auto fail = [&](base::Error e) -> base::Result<std::string> {
      removeQuietly(part);
      return base::Fail(std::move(e));
    };
    if (writeErr) return fail(*writeErr);
    if (!closed) return fail(closed.error());
    if (!resp) return fail(base::Error("No se pudo bajar el componente USB. Revisa el internet."));
    // Release files are served from elsewhere than their address.
    if (int s = resp->status; s == 301 || s == 302 || s == 303 || s == 307 || s == 308) {
      std::string next = resp->headers.Get("Location");
      // A relative Location is not followed. That answer, like a sixth redirect, falls through to
      // the status check and ends as an HTTP error. Wherever the chain leads, the size and digest
      // below decide whether the file is kept.
      if (hop < kMaxRedirects && (next.starts_with("https://") || next.starts_with("http://"))) {
        url = next;
        continue;
      }
    }
    if (resp->status != 200)
      return fail(base::Failf("No se pudo bajar el componente USB (HTTP {}).", resp->status).error());
    auto digest = hasher.Finish();
    // The size, the digest and the truncation flag must all agree before the file gets its final
    // name.
    if (resp->truncated || got != p.size || base::HexEncode(digest) != p.sha256)
      return fail(base::Error(kNotExpected));
    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec) {
      // If the rename fails, perhaps because an older file is in the way, the target is removed
      // and the rename tried once more.
      removeQuietly(target);
      fs::rename(part, target, ec);
      if (ec) return fail(base::Failf("No se pudo guardar el componente USB: {}", ec.message()).error());
    }
    return target.string();
  }
}

}  // namespace vantrel::usb
