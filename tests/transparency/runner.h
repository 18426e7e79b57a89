// The transparency runner: J2534 call scripts run against one library (a
// vendor's, loaded here directly, or ours through the whole chain), each
// call written down in a canonical record, and two runs of the same scripts
// compared record by record.
//
// What a record holds: the function and its arguments as the script wrote
// them; the return code; every output parameter (IDs as handles: the
// order in which this opening of the device handed them out, since a
// J2534 ID means nothing beyond itself); every field of every returned
// message, its Timestamp only as its order against the message read before
// it on that channel; after a failure the PassThruGetLastError text and its
// class (empty or not); and for the calls with a Timeout whether they
// returned within its window: no earlier than the Timeout when they had to
// wait it out, by every clock an application may use, and no later than
// the Timeout and a margin.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#define VANTREL_J2534_NO_CONSTANTS
#include "vantrel_j2534.h"
#include "vci/driver.h"

namespace vantrel::transparency {

using Bytes = std::vector<std::uint8_t>;

// One returned message.
struct MsgRec {
  std::uint32_t ProtocolID = 0, RxStatus = 0, TxFlags = 0;
  std::string Order;  // "first", ">=" or "<" against the channel's message read before it
  std::uint32_t DataSize = 0, ExtraDataIndex = 0;
  Bytes Data;
};

// One call.
struct Rec {
  std::string Script;
  int Index = 0;
  std::string Fn, Args;
  std::int32_t Status = 0;  // -1: an optional function the library does not export
  std::vector<std::pair<std::string, std::string>> Outs;  // output parameters, in the API's order
  std::vector<MsgRec> Msgs;
  std::string ErrClass;  // after a failure: "empty" or "text"; empty after success
  std::string ErrText;
  std::string Window;   // calls with a Timeout: "ok", "early" or "late"; empty for the others
  std::string EarlyBy;  // early: the clocks that saw it, comma-separated
  double Ms = 0;
  bool Closed = false;     // the script had closed the device before this call
  bool FreshOpen = false;  // no call failed since the last PassThruOpen that succeeded
  // A write on this channel failed after sending some of its messages since
  // the channel was last read.
  bool AfterPartialWrite = false;
};

// A message a script hands to a call.
struct MsgSpec {
  std::uint32_t ProtocolID = 0;
  std::uint32_t TxFlags = 0;
  Bytes Data;
  std::optional<std::uint32_t> DataSize;  // a DataSize that is not the data's length (above 4128)
  std::uint32_t ExtraDataIndex = 0;
  std::uint32_t RxStatus = 0;
};

// The library a script runs against, the handles it handed out, and the
// records.
class Ctx {
 public:
  Ctx(const vci::driver& d, double marginMs) : d(d), margin_(marginMs) {}

  const vci::driver& d;
  std::string script;
  std::vector<Rec> recs;
  bool closed = false;        // PassThruClose ran in this script
  bool freshOpen = false;     // no call failed since the last PassThruOpen that succeeded
  bool partialWrite = false;  // a write failed after sending some messages, since the last read

  // The value of handle `name`: a name bound by an earlier call, or "#N"
  // for the literal N; a name never bound is an ID no library hands out.
  std::uint32_t H(const std::string& name) const;
  // A new record for a call.
  Rec& Begin(const std::string& fn, std::string args);
  // The status, and after a failure the last error text (where the handle
  // arguments' values are written as their names).
  void End(Rec& r, std::int32_t status, const std::vector<std::string>& handleArgs = {});
  // An output parameter that is an ID: on success bound to `name` and
  // written as its handle.
  void Bind(Rec& r, const std::string& out, const std::string& name, std::uint32_t raw);
  // A new opening of the device: handles count from the start again.
  void NewSession();
  // The Timestamp order of a message read on channel `ch`.
  std::string Order(const std::string& ch, std::uint32_t ts);
  void ForgetOrder(const std::string& ch) { lastTs_.erase(ch); }
  double Margin() const { return margin_; }

 private:
  std::map<std::string, std::uint32_t> handles_;
  std::map<std::string, std::map<std::uint32_t, int>> canon_;  // by output parameter
  std::map<std::string, std::uint32_t> lastTs_;
  double margin_;
};

using Step = std::function<void(Ctx&)>;

struct Script {
  std::string Name;
  std::vector<Step> Steps;
  // Runs once against the library loaded directly before the compared
  // runs, when set (the random sequence learns there how many messages
  // each of its reads finds).
  std::function<void()> Learned;
};

// The scripts, in the order they run; the random sequence from `seed` with
// about `calls` calls.
std::vector<Script> Scripts(std::uint32_t seed, int calls);

// The calls (calls.cc). Handles are names (see Ctx::H). A null pointer is
// asked for by the flags.
namespace call {
void Open(Ctx& c, const std::string& dev, bool nullID = false);
void Close(Ctx& c, const std::string& dev);
void Connect(Ctx& c, const std::string& dev, const std::string& ch, std::uint32_t proto, std::uint32_t flags,
             std::uint32_t baud, bool nullID = false);
void Disconnect(Ctx& c, const std::string& ch);
// Reads up to n messages; the count it found goes to *found when given.
void Read(Ctx& c, const std::string& ch, std::uint32_t n, std::uint32_t timeout, bool nullMsgs = false,
          bool nullCount = false, std::uint32_t* found = nullptr);
void Write(Ctx& c, const std::string& ch, const std::vector<MsgSpec>& msgs, std::uint32_t timeout,
           bool nullMsgs = false, bool nullCount = false);
// A write of `count` messages (more than one request carries).
void WriteMany(Ctx& c, const std::string& ch, const MsgSpec& m, std::uint32_t count, std::uint32_t timeout);
void StartPeriodic(Ctx& c, const std::string& ch, const std::optional<MsgSpec>& m, const std::string& id,
                   std::uint32_t interval, bool nullID = false);
void StopPeriodic(Ctx& c, const std::string& ch, const std::string& id);
void StartFilter(Ctx& c, const std::string& ch, std::uint32_t type, const std::optional<MsgSpec>& mask,
                 const std::optional<MsgSpec>& pattern, const std::optional<MsgSpec>& flow,
                 const std::string& id, bool nullID = false);
void StopFilter(Ctx& c, const std::string& ch, const std::string& id);
void SetProgrammingVoltage(Ctx& c, const std::string& dev, std::uint32_t pin, std::uint32_t volts);
// nullWhich: 0 none, 1 firmware, 2 DLL, 3 API buffer.
void ReadVersion(Ctx& c, const std::string& dev, int nullWhich = 0);
void GetLastError(Ctx& c, bool null = false);
// GET_CONFIG / SET_CONFIG; nullList: no SCONFIG_LIST; nullPtr: NumOfParams
// as given with a null ConfigPtr; count: a NumOfParams other than the
// list's length (no more are lent than the list holds).
void Config(Ctx& c, const std::string& ch, std::uint32_t ioctl,
            const std::vector<std::pair<std::uint32_t, std::uint32_t>>& params, bool nullList = false,
            bool nullPtr = false, std::optional<std::uint32_t> count = std::nullopt);
void Value(Ctx& c, const std::string& id, std::uint32_t ioctl, bool nullOut = false);
// FIVE_BAUD_INIT: input bytes (nullopt: null input), the output's room
// (nullopt: null output).
void FiveBaud(Ctx& c, const std::string& ch, const std::optional<Bytes>& in,
              std::optional<std::uint32_t> room);
void FastInit(Ctx& c, const std::string& ch, const std::optional<MsgSpec>& in, bool nullOut = false);
// An ioctl without fields (or one that is not carried), inputs null.
void Plain(Ctx& c, const std::string& ch, std::uint32_t ioctl);
// ADD_TO / DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE (nullopt: null input;
// count: a NumOfBytes other than the bytes' length).
void Lookup(Ctx& c, const std::string& ch, std::uint32_t ioctl, const std::optional<Bytes>& in,
            std::optional<std::uint32_t> count = std::nullopt);
}  // namespace call

}  // namespace vantrel::transparency
