// Installing the program for the user, removing it, and registering the
// virtual scanner (our pass-thru library) as a J2534 04.04 device.
//
// Windows: the program copies itself into LOCALAPPDATA\Programs\Vantrel at
// its first start, with shortcuts and an entry in the list of installed
// programs; the registration is machine-wide and made once with
// administrator rights. Elsewhere nothing is installed at start: the
// "--install" command writes the desktop entry, the icon and the user's
// J2534 device list.
//
// Every operation here may be called from any task; j2534Installed is cheap
// enough for every state poll (its answer is kept for a few seconds).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::platform {

// What the program carries inside itself for installing, byte for byte.
// Fields a system does not use may stay empty (Linux installs the library
// that lies beside the program).
struct Carried {
  // The icon file: "Vantrel.ico" (16, 32 and 48 pixels) on Windows, a
  // 48-pixel PNG elsewhere.
  std::string_view icon;
  std::string_view dll32;  // VantrelJ2534_32.dll
  std::string_view dll64;  // VantrelJ2534_64.dll
};

// The folder the program installs itself into; empty when it cannot be
// named (Windows: LOCALAPPDATA\Programs\Vantrel).
std::string installDir();

// Installs the running program when it is not the installed copy and starts
// the installed copy. True: the installed copy was started and this process
// must end (status 0). False: go on here (this is the installed copy, or
// installing failed and the program runs in place). A copy that cannot be
// installed and finds no installed copy tells the user and ends with
// status 1. Systems that install nothing at start give false.
bool selfInstall(const Carried& carried);

// Whether this system has the "--install" command (and the program does not
// install itself at start).
bool hasInstallCommand();
// The "--install" command: the user's desktop entry and icon and the J2534
// registration of the library beside the program. An error where
// hasInstallCommand() is false.
base::Status installForUser(const Carried& carried);

// The "--uninstall" command: after the user agreed (where the system asks),
// removes what installing made (shortcuts or desktop entry, the entry in
// the list of programs, the J2534 registration, the default data folder,
// the installed program) and nothing else. Never fails visibly: what
// cannot be removed stays.
void uninstall(const Carried& carried);

// Whether the virtual scanner is registered and the registered files are
// the carried (or, elsewhere, the installed) libraries: the engine's
// J2534Ready. The answer is kept for 10 seconds.
bool j2534Installed(const Carried& carried);

// Registers the virtual scanner (the engine's J2534Install, the page's
// "Activar" button): Windows stages the two libraries in "setup" inside
// `dataDir` and runs the registration with administrator rights. The error
// text is for the user (Spanish). Afterwards j2534Installed looks again.
// A registration step that ended well but left no registration behind is
// an error, never success.
base::Status installJ2534(const Carried& carried, const std::string& dataDir);

// The pieces of the Windows registration, here so that they can be checked
// on any system.

// The SHA-256 digest of `bytes` as 64 upper-case hexadecimal digits (the
// form PowerShell's Get-FileHash prints).
std::string sum(std::string_view bytes);

// The registration script run with administrator rights: copies the two
// staged libraries into ProgramFiles\Vantrel (exit code 96 when a copy
// fails, typically because a J2534 application has the library loaded),
// checks each copy's digest against the expected one (97, and the copy is
// deleted, when it differs), then writes the device key in the 32-bit and
// the 64-bit registry view. Paths are UTF-8; every value is quoted with
// psQuote and paths are used literally (no wildcards).
std::string registrationScript(const std::string& staged32, const std::string& sum32,
                               const std::string& staged64, const std::string& sum64);

// The script that removes both registry keys and ProgramFiles\Vantrel,
// ignoring every error.
std::string removalScript();

}  // namespace vantrel::platform
