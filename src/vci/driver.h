// The helper's J2534 driver host: the installed J2534 04.04 devices, the
// vendors' libraries loaded into this process, the one driver thread every
// vendor call runs on, and a loaded library as a j2534rpc::Driver.
//
// Vendors' libraries are outside this system and are trusted with nothing:
// counts above what was lent, DataSize above 4128 and texts without their
// terminating zero are clamped to what was lent and reported through the
// report hook (SetVendorReport).
//
// Where the devices are listed:
// - Windows: the subkeys of HKLM\SOFTWARE\PassThruSupport.04.04 as a 32-bit
//   process sees them (values Name, Vendor, FunctionLibrary).
// - Linux: the JSON lists /etc/vantrel/j2534.json (vendors' system-wide
//   entries) and $XDG_CONFIG_HOME/vantrel/j2534.json (else
//   ~/.config/vantrel/j2534.json, the user's own), both read and merged;
//   for the same "id" the user's entry wins. Each is an array of objects
//   with "id", "name", "vendor" and "library"; a relative "library" is taken
//   from the list's own folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
// Only the structures and functions: the constants come from
// j2534rpc/j2534_defs.h.
#ifndef VANTREL_J2534_NO_CONSTANTS
#define VANTREL_J2534_NO_CONSTANTS
#endif
#include "j2534rpc/rpc.h"
#include "vantrel_j2534.h"

namespace vantrel::vci {

// One installed J2534 device as the helper lists it.
struct Device {
  std::string ID;         // "id": its handle (the registry key's name)
  std::string Name;       // "name": never empty (the ID when it has none)
  std::string Vendor;     // "vendor": may be empty
  bool Practice = false;  // "practice": only the practice car; never set here
};

struct regDevice {
  Device Dev;
  std::string library;
};

// The installed devices, in the order of their source. Windows: an empty
// list when the key cannot be read. Linux: an error naming the file when a
// list exists but is not a JSON array; entries without a text "id" or
// "library" are left out, and "name" or "vendor" of another type count as
// empty.
base::Result<std::vector<regDevice>> installedDevices();
base::Result<std::vector<Device>> ListDevices();

// Linux's device lists, merged: `system` first, then `user`'s entries
// replacing those of the same id in place or joining at the end. `dir` of
// each is where relative libraries are taken from. Errors name `*Name`.
struct deviceList {
  std::string name;  // the file, for errors
  std::string dir;   // its folder
  std::string text;  // its content; empty: no such file
};
base::Result<std::vector<regDevice>> mergeDeviceLists(const std::vector<deviceList>& lists);

// The J2534 name of a status code ("ERR_TIMEOUT"), or "error 0x%X".
std::string statusName(std::uint32_t code);

// Where the driver host reports a vendor answer it had to clamp: one line
// each, without its line feed. Until set, such lines are dropped. Set it
// before the first vendor call.
void SetVendorReport(std::function<void(std::string_view)> report);

// One loaded vendor library and its functions (the last five may be null).
struct driver {
  std::string path;
  void* lib = nullptr;  // the OS's handle of the loaded library
  PTOPEN PassThruOpen = nullptr;
  PTCLOSE PassThruClose = nullptr;
  PTCONNECT PassThruConnect = nullptr;
  PTDISCONNECT PassThruDisconnect = nullptr;
  PTREADMSGS PassThruReadMsgs = nullptr;
  PTWRITEMSGS PassThruWriteMsgs = nullptr;
  PTSTARTMSGFILTER PassThruStartMsgFilter = nullptr;
  PTIOCTL PassThruIoctl = nullptr;
  PTGETLASTERROR PassThruGetLastError = nullptr;
  PTSTARTPERIODICMSG PassThruStartPeriodicMsg = nullptr;
  PTSTOPPERIODICMSG PassThruStopPeriodicMsg = nullptr;
  PTSTOPMSGFILTER PassThruStopMsgFilter = nullptr;
  PTSETPROGRAMMINGVOLTAGE PassThruSetProgrammingVoltage = nullptr;
  PTREADVERSION PassThruReadVersion = nullptr;

  // The plain error of a failed vendor call: "op: NAME" or "op: NAME
  // (vendor text)"; codes 8 and 26 wrap ErrVCIGone. Call it on the driver
  // thread.
  base::Error failure(std::string_view op, std::uint32_t code) const;
  // The vendor's PassThruGetLastError text, cut at its first zero and
  // trimmed. Call it on the driver thread.
  std::string lastError() const;
};

// Why a J2534 library could not be bound: the detail of the loaders'
// errors, for callers that tell it in words of their own.
struct loadFailure final : base::ErrorDetail {
  enum Kind { kDidntLoad, kWrongWidth, kNoFunction };
  loadFailure(Kind kind, std::string path, std::string why)
      : kind(kind), path(std::move(path)), why(std::move(why)) {}
  Kind kind;
  std::string path;
  std::string why;  // kDidntLoad: the system's text; kNoFunction: the function
};

// Loads the library at `path` and binds its fourteen functions: the
// loader under loadDriver without the driver host's bookkeeping. It runs on
// the calling thread, leaves the current folder as it is and remembers
// nothing (the library is never unloaded). For J2534 applications (the
// probe, test clients, benchmarks) that call the library from threads of
// their own. Its errors are loadDriver's, each with a loadFailure detail.
base::Result<driver> bindDriver(const std::string& path);

// Runs `op` on the driver thread and waits for it. Every call into a vendor
// library goes through here: loading, the J2534 functions and
// PassThruGetLastError. Operations run one at a time, in the order queued,
// all on the same OS thread (started on first use, ended at process exit).
void onDriverThread(const std::function<void()>& op);

// Loads the library at `path` (once per process; never unloaded) and binds
// its functions, after making the library's folder the current folder, so
// that it finds the files it opens by relative name. Run it on the driver
// thread. The returned driver lives as long as the process.
base::Result<const driver*> loadDriver(const std::string& path);

// The installed device `id`, its library loaded, as a Driver; and the
// device's name. Nothing is opened yet.
struct openedAPI {
  std::unique_ptr<j2534rpc::Driver> api;
  std::string name;
};
base::Result<openedAPI> OpenJ2534API(const std::string& id);

// Exposed for the tests: a loaded driver as a j2534rpc::Driver.
std::unique_ptr<j2534rpc::Driver> newAPIDriver(const driver* d, std::string name);

// The text of the missing-device error.
inline constexpr std::string_view kNotInstalled = "that VCI isn't installed on this computer any more";

// Conversions between j2534rpc::Msg and PASSTHRU_MSG (vci/passthru_msg.h's,
// with the vendor report): toC copies at most 4128 data bytes; fromC reads
// at most 4128 whatever DataSize says, and reports a larger one.
void toC(const j2534rpc::Msg& m, PASSTHRU_MSG& out);
j2534rpc::Msg fromC(const PASSTHRU_MSG& m);
// A text a vendor wrote into `buf`: up to its first zero byte (the whole
// buffer, reported, when there is none), trimmed of white space.
std::string cstr(const char* buf, size_t size);

}  // namespace vantrel::vci
