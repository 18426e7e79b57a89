// A stand-in for usbip-win2's usbip.exe, driven by the scenario folder that
// VANTREL_FAKE_USB names (the tests copy one of scenarios/ there first).
//
//   usbip attach -r HOST -b BUSID   (or --remote, --busid)
//     Gives BUSID the lowest free local port (from 1), remembers it in the
//     file "attached" ("PORT BUSID" lines) and prints
//     "Successfully attached to port N". Fails (exit 1) when the device is
//     attached already or an argument is missing.
//   usbip detach -p N   (or --port N)    usbip detach --all   (or -a)
//     Forgets the device on port N (exit 1 when none is there) or all of
//     them.
// Every run is appended to calls.log as "usbip ARGS..."; the files C.hang,
// C.denied, C.out, C.err and C.exit script a command C instead (fake_tool.h):
// attach.denied holding 1 refuses the first attach for missing rights, so
// the caller's elevated retry succeeds.
#include <map>
#include <sstream>
#include <string>

#include "fake_tool.h"

namespace {

using namespace vantrel::usbstand;

std::map<int, std::string> Attached(const Call& c) {
  std::map<int, std::string> m;
  std::istringstream in(ReadText(c.dir / "attached").value_or(""));
  int port;
  std::string busid;
  while (in >> port >> busid) m[port] = busid;
  return m;
}

bool Save(const Call& c, const std::map<int, std::string>& m) {
  std::string text;
  for (const auto& [port, busid] : m) text += std::to_string(port) + " " + busid + "\n";
  return WriteText(c.dir / "attached", text);
}

int Attach(const Call& c) {
  auto host = c.Value("-r", "--remote");
  auto busid = c.Value("-b", "--busid");
  if (!host || host->empty() || !busid || busid->empty()) {
    std::cerr << "usbip: error: attach needs -r HOST and -b BUSID\n";
    return 1;
  }
  auto m = Attached(c);
  int port = 1;
  for (const auto& [p, b] : m) {
    if (b == *busid) {
      std::cerr << "usbip: error: device " << *busid << " is already attached to port " << p << "\n";
      return 1;
    }
    if (p == port) ++port;
  }
  m[port] = *busid;
  if (!Save(c, m)) {
    std::cerr << "usbip: error: cannot keep the port\n";
    return 1;
  }
  std::cout << "Successfully attached to port " << port << "\n";
  return 0;
}

int Detach(const Call& c) {
  auto m = Attached(c);
  if (c.Has("--all", "-a")) {
    m.clear();
  } else if (auto p = c.Value("-p", "--port")) {
    if (m.erase(std::atoi(p->c_str())) == 0) {
      std::cerr << "usbip: error: nothing is attached to port " << *p << "\n";
      return 1;
    }
  } else {
    std::cerr << "usbip: error: detach needs -p PORT or --all\n";
    return 1;
  }
  if (!Save(c, m)) {
    std::cerr << "usbip: error: cannot forget the port\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Call call;
  if (auto done = Begin("usbip", argc, argv, call)) return *done;
  if (call.Command() == "attach") return Attach(call);
  if (call.Command() == "detach") return Detach(call);
  std::cerr << "usbip: error: unknown command '" << call.Command() << "'\n";
  return 1;
}
