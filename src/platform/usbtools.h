// Where this computer's USB/IP tools are. Windows: usbipd-win (the server,
// a service driven by usbipd.exe) and usbip-win2 (the client, usbip.exe)
// under the Program Files folder. Elsewhere: the Linux usbip tools (usbip
// for listing, binding, attaching; usbipd, the server).
#pragma once

#include <string>

namespace vantrel::platform {

struct USBTools {
  // The Windows tools: their commands and outputs differ from the Linux ones.
  bool windows = false;
  std::string server;  // Windows: usbipd.exe (state, bind). Linux: usbip (list -l, bind -b)
  std::string daemon;  // Linux: usbipd, started when nothing serves yet. Windows: empty (a service)
  std::string client;  // usbip.exe / usbip (attach, detach; Linux also port)
  // Linux: the folder that holds a link per device bound for sharing.
  // Windows: empty (the server's state says it).
  std::string boundDir;
};

// The tools of this platform. `root` non-empty: found below that folder
// instead (Windows: in place of the Program Files folder, so the tools are
// root\usbipd-win\usbipd.exe and root\USBip\usbip.exe; elsewhere root/usbip,
// root/usbipd and root/bound), for tests.
USBTools FindUSBTools(const std::string& root);

// Windows: the 64-bit Program Files folder ("ProgramW6432", else
// "ProgramFiles", else C:\Program Files). Elsewhere empty.
std::string ProgramFilesDir();

// A file exists at `path` (a tool counts as present then).
bool FileExists(const std::string& path);

}  // namespace vantrel::platform
