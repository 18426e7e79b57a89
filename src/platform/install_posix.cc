#include "platform/install_posix.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/strings.h"
#include "platform/install.h"
#include "platform/process.h"

namespace vantrel::platform::posix {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr size_t kListLimit = 1 << 20;
constexpr const char* kDesktopFile = "vantrel.desktop";
constexpr const char* kIconFile = "vantrel.png";

fs::path absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v != '/') return {};
  return v;
}

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The parsed list; an empty text is an empty list.
base::Result<json> parseList(std::string_view text, std::string_view what) {
  if (base::TrimSpace(text).empty()) return json::array();
  auto doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    return base::Failf("La lista de escáneres {} está dañada (no es una lista JSON); no se cambió.", what);
  }
  return doc;
}

bool isScannerEntry(const json& e) {
  if (!e.is_object()) return false;
  auto it = e.find("id");
  return it != e.end() && it->is_string() && base::TrimSpace(it->get<std::string>()) == kJ2534ID;
}

std::string listText(const json& doc) { return doc.dump(2) + "\n"; }

// The list file's content; a missing file is an empty text.
base::Result<std::string> readList(const fs::path& file) {
  auto text = base::ReadTextFile(file, kListLimit);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::string();
    return base::Failf("No se pudo leer la lista de escáneres {}: {}", file.string(), text.error());
  }
  return std::move(*text);
}

// The scanner's entry in one list file, with its library made absolute
// (empty when the list has none). A list that cannot be read or parsed is
// an error: the helper's listing then fails as a whole.
base::Result<fs::path> entryIn(const fs::path& file) {
  auto text = readList(file);
  if (!text) return base::Fail(text.error());
  auto doc = parseList(*text, file.string());
  if (!doc) return base::Fail(doc.error());
  for (const auto& e : *doc) {
    if (!isScannerEntry(e)) continue;
    auto lib = e.find("library");
    fs::path p;
    if (lib != e.end() && lib->is_string()) p = std::string(base::TrimSpace(lib->get<std::string>()));
    if (!p.empty() && p.is_relative()) p = file.parent_path() / p;
    return p;
  }
  return fs::path();
}

fs::path iconPath(const InstallPlaces& p, int size) {
  return p.icons / fmt::format("{0}x{0}", size) / "apps" / kIconFile;
}

// Writes a file that anyone may read (the desktop entry, the icons) whole
// or not at all, its folder made first.
base::Status writePublic(const fs::path& file, std::string_view data) {
  if (auto st = base::MakeDirs(file.parent_path()); !st) return st;
  return base::AtomicWriteFile(file, data, 0644);
}

base::Status removeFile(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return base::Failf("No se pudo borrar {}: {}", file.string(), ec.message());
  return {};
}

}  // namespace

base::Result<InstallPlaces> DefaultInstallPlaces() {
  fs::path home = absoluteEnv("HOME");
  fs::path data = absoluteEnv("XDG_DATA_HOME");
  fs::path config = absoluteEnv("XDG_CONFIG_HOME");
  if (data.empty() && !home.empty()) data = home / ".local" / "share";
  if (config.empty() && !home.empty()) config = home / ".config";
  if (data.empty() || config.empty()) return base::Failf("No se sabe cuál es la carpeta del usuario (HOME).");
  InstallPlaces p;
  p.applications = data / "applications";
  p.icons = data / "icons" / "hicolor";
  p.userList = config / "vantrel" / "j2534.json";
  p.systemList = "/etc/vantrel/j2534.json";
  return p;
}

base::Result<std::string> DesktopEntry(const std::string& exe) {
  if (!validUTF8(exe)) return base::Failf("La ruta de Vantrel no es UTF-8: {}", exe);
  std::string quoted = "\"";
  for (char c : exe) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return base::Failf("La ruta de Vantrel tiene un carácter de control: {}", exe);
    switch (c) {
      // Escaped for the quoted argument, then the backslash itself doubled
      // for the string value that carries the command line.
      case '"':
      case '`':
      case '$':
        quoted += "\\\\";
        quoted += c;
        break;
      case '\\':
        quoted += "\\\\\\\\";
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Vantrel\n"
      "Comment=Diagnóstico remoto: el escáner del taller en la computadora del técnico\n"
      "Exec={}\n"
      "Icon=vantrel\n"
      "Terminal=false\n"
      "StartupNotify=false\n"
      "Categories=Utility;Network;\n",
      quoted);
}

base::Result<std::string> WithScannerEntry(std::string_view list, const std::string& library) {
  auto doc = parseList(list, "del usuario");
  if (!doc) return base::Fail(doc.error());
  json entry = {{"id", kJ2534ID}, {"name", kJ2534Name}, {"vendor", kJ2534Vendor}, {"library", library}};
  // In place of the first entry of that id; a later one would replace it
  // in the helper's listing, so it goes.
  json out = json::array();
  bool placed = false;
  for (auto& e : *doc) {
    if (!isScannerEntry(e)) {
      out.push_back(std::move(e));
    } else if (!placed) {
      out.push_back(entry);
      placed = true;
    }
  }
  if (!placed) out.push_back(std::move(entry));
  return listText(out);
}

base::Result<std::optional<std::string>> WithoutScannerEntry(std::string_view list) {
  auto doc = parseList(list, "del usuario");
  if (!doc) return base::Fail(doc.error());
  json kept = json::array();
  bool removed = false;
  for (auto& e : *doc) {
    if (isScannerEntry(e)) {
      removed = true;
    } else {
      kept.push_back(std::move(e));
    }
  }
  if (!removed) return std::optional<std::string>();
  return std::optional<std::string>(listText(kept));
}

base::Result<fs::path> FindScannerLibrary(const fs::path& exe) {
  fs::path dir = exe.parent_path();
  std::vector<fs::path> places{dir / kJ2534Library, dir.parent_path() / "lib" / kJ2534Library,
                               dir.parent_path() / "lib" / "vantrel" / kJ2534Library};
  for (const auto& p : places) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    auto full = fs::canonical(p, ec);
    return ec ? p : full;
  }
  return base::Failf("No se encontró {} junto a Vantrel ({}).", kJ2534Library, dir.string());
}

base::Status RegisterScanner(const InstallPlaces& p, const fs::path& library) {
  auto text = readList(p.userList);
  if (!text) return base::Fail(text.error());
  auto next = WithScannerEntry(*text, library.string());
  if (!next) return base::Failf("{} ({})", next.error().Text(), p.userList.string());
  if (auto st = base::MakeDirs(p.userList.parent_path()); !st) {
    return base::Failf("No se pudo crear {}: {}", p.userList.parent_path().string(), st.error());
  }
  if (auto st = base::AtomicWriteFile(p.userList, *next, 0600); !st) {
    return base::Failf("No se pudo escribir {}: {}", p.userList.string(), st.error());
  }
  return {};
}

bool ScannerRegistered(const InstallPlaces& p) {
  // The user's entry wins over the system's, as in the helper's listing.
  auto user = entryIn(p.userList);
  auto system = entryIn(p.systemList);
  if (!user || !system) return false;
  const fs::path& lib = user->empty() ? *system : *user;
  std::error_code ec;
  return !lib.empty() && fs::is_regular_file(lib, ec);
}

base::Status InstallFor(const InstallPlaces& p, const fs::path& exe, std::span<const IconImage> icons,
                        const fs::path& library) {
  auto entry = DesktopEntry(exe.string());
  if (!entry) return base::Fail(entry.error());
  for (const auto& icon : icons) {
    auto file = iconPath(p, icon.size);
    if (auto st = writePublic(file, icon.png); !st) {
      return base::Failf("No se pudo escribir {}: {}", file.string(), st.error());
    }
  }
  auto desktop = p.applications / kDesktopFile;
  if (auto st = writePublic(desktop, *entry); !st) {
    return base::Failf("No se pudo escribir {}: {}", desktop.string(), st.error());
  }
  return RegisterScanner(p, library);
}

base::Status UninstallFor(const InstallPlaces& p, std::span<const IconImage> icons) {
  base::Status first;
  auto keep = [&](base::Status st) {
    if (!st && first) first = std::move(st);
  };
  keep(removeFile(p.applications / kDesktopFile));
  for (const auto& icon : icons) keep(removeFile(iconPath(p, icon.size)));
  auto text = readList(p.userList);
  if (!text) {
    keep(base::Fail(text.error()));
    return first;
  }
  auto next = WithoutScannerEntry(*text);
  if (!next) {
    keep(base::Failf("{} ({})", next.error().Text(), p.userList.string()));
  } else if (next->has_value()) {
    // A list that held only our entry was ours: it goes with it.
    auto rest = json::parse(**next, nullptr, false);
    keep(rest.is_array() && rest.empty() ? removeFile(p.userList)
                                         : base::AtomicWriteFile(p.userList, **next, 0600));
  }
  return first;
}

}  // namespace vantrel::platform::posix

// ---- the program's install interface ------------------------------------

namespace vantrel::platform {

namespace {

// The installed program and the library beside it.
struct installed {
  std::filesystem::path exe;
  std::filesystem::path library;
};

base::Result<installed> thisProgram() {
  std::filesystem::path exe = ExecutablePath();
  if (exe.empty()) return base::Failf("No se sabe dónde está el programa Vantrel.");
  auto lib = posix::FindScannerLibrary(exe);
  if (!lib) return base::Fail(lib.error());
  return installed{exe, *lib};
}

std::vector<posix::IconImage> icons(const Carried& c) {
  if (c.icon.empty()) return {};
  return {{48, c.icon}};
}

}  // namespace

// Nothing is installed at start: the program lives where the system's
// package put it.
std::string installDir() { return ""; }

bool selfInstall(const Carried&) { return false; }

bool hasInstallCommand() { return true; }

base::Status installForUser(const Carried& carried) {
  auto places = posix::DefaultInstallPlaces();
  if (!places) return base::Fail(places.error());
  auto prog = thisProgram();
  if (!prog) return base::Fail(prog.error());
  auto ic = icons(carried);
  if (auto st = posix::InstallFor(*places, prog->exe, ic, prog->library); !st) return st;
  std::printf("Vantrel quedó instalado para este usuario:\n  %s\n  escáner virtual: %s en %s\n",
              (places->applications / "vantrel.desktop").c_str(), prog->library.c_str(),
              places->userList.c_str());
  std::fflush(stdout);
  return {};
}

// The data folder stays: it holds this computer's identity and session,
// which a command line without a question must not throw away.
void uninstall(const Carried& carried) {
  auto places = posix::DefaultInstallPlaces();
  if (!places) {
    std::fprintf(stderr, "Vantrel: %s\n", places.error().Text().c_str());
    return;
  }
  auto ic = icons(carried);
  if (auto st = posix::UninstallFor(*places, ic); !st) {
    std::fprintf(stderr, "Vantrel: %s\n", st.error().Text().c_str());
    return;
  }
  std::puts("Vantrel se quitó de esta computadora.");
  std::fflush(stdout);
}

// Two small files read at every state poll: cheap enough to need no cache,
// and a registration shows at once.
bool j2534Installed(const Carried&) {
  auto places = posix::DefaultInstallPlaces();
  return places && posix::ScannerRegistered(*places);
}

base::Status installJ2534(const Carried&, const std::string&) {
  auto places = posix::DefaultInstallPlaces();
  if (!places) return base::Fail(places.error());
  auto prog = thisProgram();
  if (!prog) return base::Fail(prog.error());
  if (auto st = posix::RegisterScanner(*places, prog->library); !st) return st;
  // Another list (the user's own entry of the same id elsewhere, or a list
  // the helper cannot read) could still hide it: that is no success.
  if (!posix::ScannerRegistered(*places)) {
    return base::Failf("El escáner virtual se anotó en {}, pero no aparece como instalado.",
                       places->userList.string());
  }
  return {};
}

}  // namespace vantrel::platform
