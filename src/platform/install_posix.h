// The Linux layer of installing: the desktop entry and icons under the
// user's data folder, and the virtual scanner's entry in the user's J2534
// device list. The places are explicit so that tests can point them at a
// folder of their own.
//
// Nothing here is installed by merely running the program: only
// "vantrel --install" (and, for the scanner, the page's activation) writes.
// Uninstalling removes exactly these files and the one list entry; other
// devices in the list stay as they were.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::platform::posix {

// The list entry's fixed fields. The id is what the helper keys devices by.
inline constexpr std::string_view kJ2534ID = "vantrel";
inline constexpr std::string_view kJ2534Name = "Vantrel";
inline constexpr std::string_view kJ2534Vendor = "Kestrava";
inline constexpr std::string_view kJ2534Library = "libvantrel_j2534.so";

struct InstallPlaces {
  std::filesystem::path applications;  // where vantrel.desktop goes
  std::filesystem::path icons;         // the hicolor theme folder
  std::filesystem::path userList;      // the user's j2534.json
  std::filesystem::path systemList;    // the vendors' j2534.json (read only)
};

// $XDG_DATA_HOME (else ~/.local/share) and $XDG_CONFIG_HOME (else
// ~/.config), each taken only when absolute, as the helper does; an error
// when neither the variable nor HOME names a folder.
base::Result<InstallPlaces> DefaultInstallPlaces();

// One size of the icon: a square PNG image.
struct IconImage {
  int size = 0;
  std::string_view png;
};

// The text of vantrel.desktop for the program at `exe`. Exec holds the path
// quoted by the Desktop Entry rules (always in double quotes, with `"`, `$`,
// a backquote and a backslash escaped, then every backslash doubled for
// the string value, and `%` doubled for the field codes). A path that a
// desktop entry cannot carry (not UTF-8, or with a control character) is an
// error.
base::Result<std::string> DesktopEntry(const std::string& exe);

// `list` (the content of a device list; empty: no list yet) with the
// virtual scanner's entry pointing at `library`: an entry with its id is
// replaced in place, else it joins at the end; every other entry stays as
// it was. A list that is not a JSON array is an error: it is left for its
// owner to mend, never overwritten.
base::Result<std::string> WithScannerEntry(std::string_view list, const std::string& library);
// `list` without the virtual scanner's entry; nothing when it has none (no
// need to write). A list that is not a JSON array is an error.
base::Result<std::optional<std::string>> WithoutScannerEntry(std::string_view list);

// The pass-thru library installed with the program at `exe`: beside it,
// else in the lib folder beside its bin folder ("lib" or "lib/vantrel").
// The full path, or an error naming where it was looked for.
base::Result<std::filesystem::path> FindScannerLibrary(const std::filesystem::path& exe);

// Writes the virtual scanner's entry for `library` into the user's list
// (folder 0700, list 0600, written under a temporary name and renamed).
base::Status RegisterScanner(const InstallPlaces& p, const std::filesystem::path& library);
// True when the user's list (or, without an entry there, the system's) has
// the virtual scanner's entry and the library it names is a file.
bool ScannerRegistered(const InstallPlaces& p);

// --install: the desktop entry, every size of the icon and the scanner's
// registration. Stops at the first failure (what was written stays, and a
// later --uninstall removes it).
base::Status InstallFor(const InstallPlaces& p, const std::filesystem::path& exe,
                        std::span<const IconImage> icons, const std::filesystem::path& library);
// --uninstall: removes the desktop entry, the icons and the scanner's entry,
// and nothing else. Goes on past failures and returns the first.
base::Status UninstallFor(const InstallPlaces& p, std::span<const IconImage> icons);

}  // namespace vantrel::platform::posix
