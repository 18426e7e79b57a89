// The desktop on Windows (being built: the page opens at the printed address).
// whatever browser the user opens at the printed address.
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "platform/desktop.h"
#include "platform/interrupt.h"

namespace vantrel::platform {

void setDPIAware() {}

bool singleInstance(const std::string&) { return true; }

void waitForProcess(std::string_view) {}

int message(const std::string& title, const std::string& text, unsigned flags) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  return flags == kMessageQuestionYesNo ? 7 : 1;
}

void fatal(const std::string& text) {
  base::LogLine(text);
  std::fprintf(stderr, "Vantrel: %s\n", text.c_str());
  std::exit(1);
}

void runWindow(const std::string& address, const std::string&) {
  std::fputs("Vantrel listo. Abre esta dirección en el navegador:\n", stdout);
  std::fputs((address + "\n").c_str(), stdout);
  std::fflush(stdout);
  WaitForInterrupt();
}

}  // namespace vantrel::platform
