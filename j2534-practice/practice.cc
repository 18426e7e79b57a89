// The practice vendor library: the practice J2534 device behind the J2534
// 04.04 C API, as a vendor ships a scan tool's library. It stands in for a
// shop's real scan tool in tests and in the demo.
//
// The host is someone else's program: no call may crash it or throw into
// it. Pointers are checked before use, counts are capped before anything
// is allocated for them, and a message's DataSize above 4128 is refused.
//
// One lock guards the device and the library's own state; a read that
// waits for messages releases it while it sleeps, so another thread may
// write meanwhile and wake it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The constants come from j2534rpc/j2534_defs.h.
#define VANTREL_J2534_NO_CONSTANTS
#include "j2534rpc/j2534_defs.h"
#include "j2534rpc/rpc.h"
#include "vantrel_j2534.h"
#include "vci/passthru_msg.h"
#include "vci/simj2534.h"

#if defined(_WIN32)
#define PRACTICE_EXPORT extern "C"
#else
#define PRACTICE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

namespace j = ::vantrel::j2534;
using ::vantrel::j2534rpc::Msg;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kText = 80;  // the API's text buffers, the terminating zero included
constexpr std::uint32_t kMaxWrite = j::rpc::kMaxMsgs;
constexpr std::uint32_t kReadChunk = 4096;

struct practice {
  std::mutex mu;                    // the device and everything below
  std::condition_variable changed;  // raised after every call that may give a waiting read something
  std::unique_ptr<vantrel::vci::SimJ2534> dev = vantrel::vci::NewSimJ2534();
  // Intervals of the periodic messages, by ID: the device sends them while
  // someone reads, so a waiting read wakes up as often as the quickest one.
  std::map<std::uint32_t, Clock::duration> periodic;

  std::mutex errMu;
  char last[kText] = {};
};

// Never destroyed: a host thread may still be inside a call while the
// process ends.
practice& P() {
  static practice* p = new practice;
  return *p;
}

void setLast(std::string_view text) {
  auto& p = P();
  std::lock_guard lk(p.errMu);
  std::size_t n = std::min(text.size(), kText - 1);
  std::memcpy(p.last, text.data(), n);
  p.last[n] = 0;
}

std::int32_t fail(std::uint32_t code, std::string_view text) {
  setLast(text);
  return static_cast<std::int32_t>(code);
}

// The status of a device call; a failure's text (or, for a refusal
// without one, its status name) becomes the last error.
std::int32_t status(const vantrel::base::Error& err) {
  auto e = vantrel::j2534rpc::codeOf(err);
  if (e.Text.empty()) {
    const char* name = j::StatusName(e.Code);
    return fail(e.Code, name ? name : "error");
  }
  return fail(e.Code, e.Text);
}

template <typename T>
std::int32_t status(const vantrel::base::Result<T>& r) {
  return r ? 0 : status(r.error());
}

// Runs one exported call; an exception (memory running out) ends the call
// with ERR_FAILED instead of unwinding into the host.
template <typename F>
std::int32_t guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return fail(j::ERR_FAILED, "el carro de practica no pudo con la llamada");
  }
}

bool tooLong(const PASSTHRU_MSG* m) { return m != nullptr && m->DataSize > J2534_MAX_DATA; }

// Every message given has passed tooLong: nothing is cut.
Msg toMsg(const PASSTHRU_MSG& c) { return vantrel::vci::FromPassThru(c); }

std::optional<Msg> optMsg(const PASSTHRU_MSG* c) {
  if (c == nullptr) return std::nullopt;
  return toMsg(*c);
}

void fromMsg(const Msg& m, PASSTHRU_MSG* c) { vantrel::vci::ToPassThru(m, c); }

void copyText(std::string_view s, char* out) {
  std::size_t n = std::min(s.size(), kText - 1);
  std::memcpy(out, s.data(), n);
  out[n] = 0;
}

// The ioctl input and output of the API structures; the checks come first,
// before anything is read through a pointer beyond them.
std::int32_t ioctl(std::uint32_t id, std::uint32_t ioctlID, void* pInput, void* pOutput) {
  vantrel::j2534rpc::IoctlIn in;
  int kind = vantrel::j2534rpc::KindOf(ioctlID);
  auto* list = static_cast<SCONFIG_LIST*>(pInput);
  auto* bytesIn = static_cast<SBYTE_ARRAY*>(pInput);
  auto* bytesOut = static_cast<SBYTE_ARRAY*>(pOutput);
  switch (kind) {
    case j::rpc::kParamsInOut:
    case j::rpc::kParamsIn:
      if (list == nullptr || (list->NumOfParams > 0 && list->ConfigPtr == nullptr)) {
        return fail(j::ERR_NULL_PARAMETER, "lista nula");
      }
      if (list->NumOfParams > j::rpc::kMaxParams)
        return fail(j::ERR_INVALID_IOCTL_VALUE, "demasiados parametros");
      for (std::uint32_t i = 0; i < list->NumOfParams; ++i) {
        in.Params.push_back({list->ConfigPtr[i].Parameter, list->ConfigPtr[i].Value});
      }
      break;
    case j::rpc::kValueOut:
      if (pOutput == nullptr) return fail(j::ERR_NULL_PARAMETER, "salida nula");
      break;
    case j::rpc::kBlobInOut:
      if (bytesIn == nullptr || bytesOut == nullptr ||
          (bytesIn->NumOfBytes > 0 && bytesIn->BytePtr == nullptr) ||
          (bytesOut->NumOfBytes > 0 && bytesOut->BytePtr == nullptr)) {
        return fail(j::ERR_NULL_PARAMETER, "parametro nulo");
      }
      if (bytesIn->NumOfBytes > j::rpc::kMaxBlob) return fail(j::ERR_INVALID_IOCTL_VALUE, "demasiados bytes");
      in.Bytes.assign(bytesIn->BytePtr, bytesIn->BytePtr + bytesIn->NumOfBytes);
      in.OutCap = std::min(bytesOut->NumOfBytes, j::rpc::kMaxBlob);
      break;
    case j::rpc::kBlobIn:
      if (bytesIn == nullptr || (bytesIn->NumOfBytes > 0 && bytesIn->BytePtr == nullptr)) {
        return fail(j::ERR_NULL_PARAMETER, "parametro nulo");
      }
      if (bytesIn->NumOfBytes > j::rpc::kMaxBlob) return fail(j::ERR_INVALID_IOCTL_VALUE, "demasiados bytes");
      in.Bytes.assign(bytesIn->BytePtr, bytesIn->BytePtr + bytesIn->NumOfBytes);
      break;
    case j::rpc::kMsgInOut:
      if (pInput == nullptr || pOutput == nullptr) return fail(j::ERR_NULL_PARAMETER, "parametro nulo");
      if (tooLong(static_cast<PASSTHRU_MSG*>(pInput)))
        return fail(j::ERR_INVALID_MSG, "mensaje demasiado largo");
      in.Msg = toMsg(*static_cast<PASSTHRU_MSG*>(pInput));
      break;
    default:  // no fields, or one the device does not know: it answers for itself
      break;
  }

  auto& p = P();
  std::lock_guard lk(p.mu);
  auto r = p.dev->Ioctl(id, ioctlID, in);
  if (!r) return status(r.error());
  if (ioctlID == j::CLEAR_PERIODIC_MSGS) p.periodic.clear();
  p.changed.notify_all();
  switch (kind) {
    case j::rpc::kParamsInOut:
      // By position, where the device answered for the asked parameter.
      for (std::size_t i = 0; i < r->Params.size() && i < list->NumOfParams; ++i) {
        if (r->Params[i].ID == list->ConfigPtr[i].Parameter) list->ConfigPtr[i].Value = r->Params[i].Value;
      }
      break;
    case j::rpc::kValueOut:
      *static_cast<std::uint32_t*>(pOutput) = r->Value;
      break;
    case j::rpc::kBlobInOut:
      if (r->Bytes.size() <= bytesOut->NumOfBytes) {
        if (!r->Bytes.empty()) std::memcpy(bytesOut->BytePtr, r->Bytes.data(), r->Bytes.size());
        bytesOut->NumOfBytes = static_cast<std::uint32_t>(r->Bytes.size());
      }
      break;
    case j::rpc::kMsgInOut:
      if (r->Msg) fromMsg(*r->Msg, static_cast<PASSTHRU_MSG*>(pOutput));
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

PRACTICE_EXPORT std::int32_t J2534_CALL PassThruOpen(void* pName, std::uint32_t* pDeviceID) {
  return guarded([&] {
    if (pDeviceID == nullptr) return fail(j::ERR_NULL_PARAMETER, "pDeviceID nulo");
    auto& p = P();
    std::lock_guard lk(p.mu);
    auto r = p.dev->Open();
    if (!r) return status(r.error());
    *pDeviceID = *r;
    return 0;
  });
}

PRACTICE_EXPORT std::int32_t J2534_CALL PassThruClose(std::uint32_t DeviceID) {
  return guarded([&] {
    auto& p = P();
    std::lock_guard lk(p.mu);
    auto st = p.dev->Close(DeviceID);
    if (!st) return status(st.error());
    p.periodic.clear();
    p.changed.notify_all();
    return 0;
  });
}

PRACTICE_EXPORT std::int32_t J2534_CALL PassThruConnect(std::uint32_t DeviceID, std::uint32_t ProtocolID,
                                                        std::uint32_t Flags, std::uint32_t BaudRate,
                                                        std::uint32_t* pChannelID) {
  return guarded([&] {
    if (pChannelID == nullptr) return fail(j::ERR_NULL_PARAMETER, "pChannelID nulo");
    auto& p = P();
    std::lock_guard lk(p.mu);
    auto r = p.dev->Connect(DeviceID, ProtocolID, Flags, BaudRate);
    if (!r) return status(r.error());
    *pChannelID = *r;
    return 0;
  });
}

PRACTICE_EXPORT std::int32_t J2534_CALL PassThruDisconnect(std::uint32_t ChannelID) {
  return guarded([&] {
    auto& p = P();
    std::lock_guard lk(p.mu);
    auto st = p.dev->Disconnect(ChannelID);
    if (!st) return status(st.error());
    p.periodic.clear();
    p.changed.notify_all();
    return 0;
  });
}

// Nothing read answers ERR_BUFFER_EMPTY whatever the timeout (after waiting
// for it): applications that read until nothing more arrives count
// ERR_TIMEOUT as a failure. Fewer than asked with a timeout is
// ERR_TIMEOUT, with the messages that came.
PRACTICE_EXPORT std::int32_t J2534_CALL PassThruReadMsgs(std::uint32_t ChannelID, PASSTHRU_MSG* pMsg,
                                                         std::uint32_t* pNumMsgs, std::uint32_t Timeout) {
  return guarded([&] {
    if (pMsg == nullptr || pNumMsgs == nullptr) return fail(j::ERR_NULL_PARAMETER, "parametro nulo");
    std::uint32_t wanted = *pNumMsgs;
    *pNumMsgs = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(Timeout);
    auto& p = P();
    std::unique_lock lk(p.mu);
    std::uint32_t n = 0;
    for (;;) {
      auto r = p.dev->Read(ChannelID, static_cast<int>(std::min(wanted - n, kReadChunk)));
      if (!r) {
        if (n == 0) return status(r.error());
        break;  // the channel went away meanwhile: hand over what came before
      }
      for (const auto& m : *r) fromMsg(m, &pMsg[n++]);
      *pNumMsgs = n;
      if (n == wanted || Timeout == 0) break;
      auto now = Clock::now();
      if (now >= deadline) break;
      auto until = deadline;
      for (const auto& [_, every] : p.periodic) until = std::min(until, now + every);
      p.changed.wait_until(lk, until);
    }
    if (n == 0) return static_cast<std::int32_t>(j::ERR_BUFFER_EMPTY);
    if (n < wanted && Timeout > 0) return static_cast<std::int32_t>(j::ERR_TIMEOUT);
    return 0;
  });
}

PRACTICE_EXPORT std::int32_t J2534_CALL PassThruWriteMsgs(std::uint32_t ChannelID, PASSTHRU_MSG* pMsg,
                                                          std::uint32_t* pNumMsgs, std::uint32_t Timeout) {
  return guarded([&] {
    if (pMsg == nullptr || pNumMsgs == nullptr) return fail(j::ERR_NULL_PARAMETER, "parametro nulo");
    std::uint32_t count = *pNumMsgs;
    *pNumMsgs = 0;
    if (count > kMaxWrite) return fail(j::ERR_EXCEEDED_LIMIT, "demasiados mensajes");
    std::vector<Msg> msgs;
    msgs.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (tooLong(&pMsg[i])) return fail(j::ERR_INVALID_MSG, "mensaje demasiado largo");
      msgs.push_back(toMsg(pMsg[i]));
    }
    auto& p = P();
    std::lock_guard lk(p.mu);
    std::uint32_t sent = 0;
    auto st = p.dev->Write(ChannelID, msgs, Timeout, &sent);
    *pNumMsgs = std::min(sent, count);
    p.changed.notify_all();
    return status(st);
  });
}

PRACTICE_EXPORT std::int32_t J2534_CALL PassThruStartPeriodicMsg(std::uint32_t ChannelID, PASSTHRU_MSG* pMsg,
                                                                 std::uint32_t* pMsgID,
                                                                 std::uint32_t TimeInterval) {
  return guarded([&] {
    if (pMsg == nullptr || pMsgID == nullptr) return fail(j::ERR_NULL_PARAMETER, "parametro nulo");
    if (tooLong(pMsg)) return fail(j::ERR_INVALID_MSG, "mensaje demasiado largo");
    auto& p = P();
    std::lock_guard lk(p.mu);
    auto r = p.dev->StartPeriodic(ChannelID, toMsg(*pMsg), TimeInterval);
    if (!r) return status(r.error());
    p.periodic[*r] = std::chrono::milliseconds(TimeInterval);
    *pMsgID = *r;
    p.changed.notify_all();
    return 0;
  });
}

PRACTICE_EXPORT std::int32_t J2534_CALL PassThruStopPeriodicMsg(std::uint32_t ChannelID,
                                                                std::uint32_t MsgID) {
  return guarded([&] {
    auto& p = P();
    std::lock_guard lk(p.mu);
    auto st = p.dev->StopPeriodic(ChannelID, MsgID);
    if (!st) return status(st.error());
    p.periodic.erase(MsgID);
    return 0;
  });
}

PRACTICE_EXPORT std::int32_t J2534_CALL
PassThruStartMsgFilter(std::uint32_t ChannelID, std::uint32_t FilterType, PASSTHRU_MSG* pMaskMsg,
                       PASSTHRU_MSG* pPatternMsg, PASSTHRU_MSG* pFlowControlMsg, std::uint32_t* pFilterID) {
  return guarded([&] {
    if (pFilterID == nullptr) return fail(j::ERR_NULL_PARAMETER, "pFilterID nulo");
    if (tooLong(pMaskMsg) || tooLong(pPatternMsg) || tooLong(pFlowControlMsg)) {
      return fail(j::ERR_INVALID_MSG, "mensaje demasiado largo");
    }
    auto& p = P();
    std::lock_guard lk(p.mu);
    auto r = p.dev->StartFilter(ChannelID, FilterType, optMsg(pMaskMsg), optMsg(pPatternMsg),
                                optMsg(pFlowControlMsg));
    if (!r) return status(r.error());
    *pFilterID = *r;
    return 0;
  });
}

PRACTICE_EXPORT std::int32_t J2534_CALL PassThruStopMsgFilter(std::uint32_t ChannelID,
                                                              std::uint32_t FilterID) {
  return guarded([&] {
    auto& p = P();
    std::lock_guard lk(p.mu);
    return status(p.dev->StopFilter(ChannelID, FilterID));
  });
}

PRACTICE_EXPORT std::int32_t J2534_CALL PassThruSetProgrammingVoltage(std::uint32_t DeviceID,
                                                                      std::uint32_t PinNumber,
                                                                      std::uint32_t Voltage) {
  return guarded([&] {
    auto& p = P();
    std::lock_guard lk(p.mu);
    return status(p.dev->SetProgrammingVoltage(DeviceID, PinNumber, Voltage));
  });
}

PRACTICE_EXPORT std::int32_t J2534_CALL PassThruReadVersion(std::uint32_t DeviceID, char* pFirmwareVersion,
                                                            char* pDllVersion, char* pApiVersion) {
  return guarded([&] {
    if (pFirmwareVersion == nullptr || pDllVersion == nullptr || pApiVersion == nullptr) {
      return fail(j::ERR_NULL_PARAMETER, "parametro nulo");
    }
    auto& p = P();
    std::lock_guard lk(p.mu);
    auto r = p.dev->ReadVersion(DeviceID);
    if (!r) return status(r.error());
    copyText(r->Firmware, pFirmwareVersion);
    copyText(r->DLL, pDllVersion);
    copyText(r->API, pApiVersion);
    return 0;
  });
}

PRACTICE_EXPORT std::int32_t J2534_CALL PassThruGetLastError(char* pErrorDescription) {
  if (pErrorDescription == nullptr) return static_cast<std::int32_t>(j::ERR_NULL_PARAMETER);
  auto& p = P();
  std::lock_guard lk(p.errMu);
  std::memcpy(pErrorDescription, p.last, kText);
  pErrorDescription[kText - 1] = 0;
  return 0;
}

PRACTICE_EXPORT std::int32_t J2534_CALL PassThruIoctl(std::uint32_t ChannelID, std::uint32_t IoctlID,
                                                      void* pInput, void* pOutput) {
  return guarded([&] { return ioctl(ChannelID, IoctlID, pInput, pOutput); });
}
