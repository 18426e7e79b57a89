// What the library's tests need from the OS: loading the built library, a
// loopback listener for the fake desktop program, and pointing the library
// at a key folder. One implementation per OS.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/stream.h"
#include "vantrel_j2534.h"

namespace vantrel::j2534dll::testing {

// The library's 14 functions, resolved by their plain names.
struct Lib {
  PTOPEN Open;
  PTCLOSE Close;
  PTCONNECT Connect;
  PTDISCONNECT Disconnect;
  PTREADMSGS ReadMsgs;
  PTWRITEMSGS WriteMsgs;
  PTSTARTPERIODICMSG StartPeriodicMsg;
  PTSTOPPERIODICMSG StopPeriodicMsg;
  PTSTARTMSGFILTER StartMsgFilter;
  PTSTOPMSGFILTER StopMsgFilter;
  PTSETPROGRAMMINGVOLTAGE SetProgrammingVoltage;
  PTREADVERSION ReadVersion;
  PTGETLASTERROR GetLastError;
  PTIOCTL Ioctl;
};

// Loads the library at path once; a missing file or export is a failure
// with its text in *err (the Lib is then nullptr).
const Lib* LoadLib(const std::string& path, std::string* err);

// The folder the library looks in is dir/Vantrel (XDG_DATA_HOME on Linux,
// LOCALAPPDATA on Windows); an empty dir unsets the variable.
void SetDataHome(const std::filesystem::path& dir);

// An accepted connection as a stream; Close shuts it down in both
// directions (the peer sees it closed) and may be called from any thread.
class TestConn : public base::Stream {
 public:
  virtual void Shutdown() = 0;
};

class TestListener {
 public:
  virtual ~TestListener() = default;
  // The next connection, or nullptr once Stop was called.
  virtual std::shared_ptr<TestConn> Accept() = 0;
  // Ends a blocked Accept.
  virtual void Stop() = 0;
};

// Listens on 127.0.0.1:port; nullptr when the port is taken.
std::unique_ptr<TestListener> ListenLoopback(std::uint16_t port);

}  // namespace vantrel::j2534dll::testing
