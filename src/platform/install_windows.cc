// Installing on Windows (being built).
#include "platform/install.h"

namespace vantrel::platform {

std::string installDir() { return ""; }

bool selfInstall(const Carried&) { return false; }

bool hasInstallCommand() { return false; }

base::Status installForUser(const Carried&) { return base::Failf("install: not on this system"); }

void uninstall(const Carried&) {}

bool j2534Installed(const Carried&) { return false; }

base::Status installJ2534(const Carried&, const std::string&) {
  return base::Failf("El escáner virtual se instala en la computadora con Windows.");
}

}  // namespace vantrel::platform
