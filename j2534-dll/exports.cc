// The 14 exported J2534 04.04 functions. Each checks its arguments, builds
// one request (PassThruReadMsgs and PassThruGetLastError send none), runs it
// through the call procedure and maps the reply into the caller's
// structures. Nothing thrown inside ever reaches the host: out of memory
// becomes ERR_FAILED.
#include <cstring>
#include <string>

#include "transport.h"

#if defined(_WIN32)
#define VANTREL_EXPORT  // the .def file names the exports
#else
// Default visibility keeps these functions in the library's dynamic symbol table even when the
// rest is built with hidden visibility.
#define VANTREL_EXPORT __attribute__((visibility("default")))
#endif

namespace vantrel::j2534dll {
namespace {

// Texts given to SetLastError beside a status. They are plain ASCII, Spanish without accents, so
// one character is one byte.
constexpr const char* kNull = "parametro nulo";
constexpr const char* kTooLong = "mensaje demasiado largo";
constexpr const char* kDamaged = "Vantrel: respuesta danada";
constexpr const char* kTooBig = "Vantrel: mensaje demasiado grande";
// The most messages one write request carries (the bridge and the shop
// refuse more).
constexpr std::uint32_t kMaxWriteMsgs = wire::kMaxMsgs;
// Counts from the application's SCONFIG_LIST and SBYTE_ARRAY are held to these two limits before
// the arrays they describe are read.
constexpr std::uint32_t kMaxParams = wire::kMaxParams;
constexpr std::uint32_t kMaxBytes = wire::kMaxBlob;

// Records the text and hands the status back, so a check can refuse in a single return statement.
std::int32_t fail(std::int32_t status, const char* text) {
  SetLastError(text);
  return status;
}

// Wraps the body of each export, because a C++ exception must not cross the C interface into the
// host.
template <typename F>
std::int32_t guarded(F&& f) {
  try {
    // Touching the state first, inside the try, means that a throw from St() itself also ends as
    // ERR_FAILED.
    St();
    return f();
  } catch (...) {
    return fail(ERR_FAILED, "Vantrel: sin memoria");
  }
}

// A u32 result after status 0; 0 when the reply stops before it.
std::uint32_t idOrZero(CallResult& r) { return r.fields.Left() >= 4 ? r.fields.U32() : 0; }

// For requests made only of u32 fields whose reply matters only by its status. The fields go out
// in the order listed, so callers must keep the order of the request.
std::int32_t simpleCall(std::uint8_t type, std::initializer_list<std::uint32_t> fields) {
  Request b;
  for (std::uint32_t v : fields) b.U32(v);
  CallResult r;
  Call(St(), type, &b, St().limits.callMs, &r);
  return r.status;
}

// The caller's buffer must have room for kMaxText + 1 bytes: a longer text is cut to kMaxText
// bytes and the terminator goes right after them.
void copyText(char* out, std::string_view s) {
  std::size_t n = s.size() < wire::kMaxText ? s.size() : wire::kMaxText;
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
}

// Moves messages from the channel's queue to the caller's array under st.mu. With a timeout it
// sleeps on st.cv between rounds until the array is full, time runs out, the reader ends or the
// channel goes away.
std::int32_t readMsgs(std::uint32_t channel, PASSTHRU_MSG* pMsg, std::uint32_t* pNumMsgs,
                      std::uint32_t timeout) {
  if (!pMsg || !pNumMsgs) return fail(ERR_NULL_PARAMETER, kNull);
  // The count is capacity on entry and result on return. It is saved before being zeroed, so the
  // early error returns below report no messages.
  std::uint32_t wanted = *pNumMsgs;
  *pNumMsgs = 0;
  State& st = St();
  // The outcome is only noted under the lock and turned into an error after the block, so
  // SetLastError runs without st.mu held.
  enum { kOK, kNotOpen, kNoChannel } outcome = kOK;
  std::uint32_t moved = 0;
  bool overflow = false;
  bool ended = false;
  {
    os::Lock l(st.mu);
    Slot* slot = st.connected ? st.Find(channel) : nullptr;
    if (!st.connected) {
      outcome = kNotOpen;
    } else if (!slot) {
      outcome = kNoChannel;
    } else {
      // Fixed once, before the loop: each wait gets only the time left, so repeated wake-ups
      // cannot stretch the caller's Timeout.
      os::Deadline by(timeout);
      for (;;) {
        // The queue is drained before any reason to stop is looked at, so messages that came in
        // before the link ended are still delivered.
        while (moved < wanted && !slot->queue.empty()) {
          std::memcpy(&pMsg[moved], &slot->queue.front(), sizeof(PASSTHRU_MSG));
          slot->queue.pop_front();
          moved++;
        }
        if (timeout == 0 || moved == wanted || st.readerEnded) break;
        if (by.Passed()) break;
        st.cv.WaitFor(st.mu, by.LeftMs());
        // The channel may have been disconnected or the library closed
        // meanwhile.
        slot = st.Find(channel);
        // A channel that vanishes during the wait is not reported as invalid. The read ends with
        // what it has: 3 of 8 messages give ERR_TIMEOUT, and none gives ERR_BUFFER_EMPTY unless
        // the reader has ended too.
        if (!slot) break;
      }
      if (slot) {
        // Read and cleared under one lock, so an overflow is reported by one read and the next
        // starts afresh.
        overflow = slot->overflow;
        slot->overflow = false;
      }
      ended = st.readerEnded;
    }
  }
  if (outcome == kNotOpen) return fail(ERR_DEVICE_NOT_CONNECTED, "Vantrel no esta abierto");
  if (outcome == kNoChannel) return fail(ERR_INVALID_CHANNEL_ID, "canal no valido");
  *pNumMsgs = moved;
  // The lost link is reported only when there is nothing to hand over; a read that moved messages
  // returns them first.
  if (moved == 0 && ended)
    return fail(ERR_DEVICE_NOT_CONNECTED, "Vantrel: se perdio la conexion con el taller");
  // *pNumMsgs is already set here, so the messages moved by this call count even though the status
  // is an error.
  if (overflow) return fail(ERR_BUFFER_OVERFLOW, "Vantrel: se llenaron los mensajes sin leer");
  // With 8 wanted and 3 queued, a Timeout of 0 returns 3 with STATUS_NOERROR, while a Timeout of
  // 100 waits for the other 5 and returns the 3 with ERR_TIMEOUT.
  if (moved > 0) return timeout == 0 || moved == wanted ? STATUS_NOERROR : ERR_TIMEOUT;
  // Nothing arrived, also after waiting: the standard's "no message
  // available". Applications that read until nothing more comes accept it
  // (some take ERR_TIMEOUT here as a failure).
  return ERR_BUFFER_EMPTY;
}

// Checks the whole batch, encodes it as one request and reports how many messages the reply says
// were sent.
std::int32_t writeMsgs(std::uint32_t channel, PASSTHRU_MSG* pMsg, std::uint32_t* pNumMsgs,
                       std::uint32_t timeout) {
  if (!pMsg || !pNumMsgs) return fail(ERR_NULL_PARAMETER, kNull);
  std::uint32_t asked = *pNumMsgs;
  *pNumMsgs = 0;
  // More messages than one request carries would make us read that many
  // structures from the caller's array: refuse before touching them.
  if (asked > kMaxWriteMsgs) return fail(ERR_FAILED, kTooBig);
  // Every size is checked before anything is encoded, so one message that is too long refuses the
  // whole batch and none of it is sent.
  for (std::uint32_t i = 0; i < asked; i++) {
    if (pMsg[i].DataSize > J2534_MAX_DATA) return fail(ERR_INVALID_MSG, kTooLong);
  }
  Request b;
  b.U32(channel).U32(timeout).U32(asked);
  // Stops once the request has overflowed, so the rest of the caller's array is not read.
  for (std::uint32_t i = 0; i < asked && !b.Overflowed(); i++) PutMsg(b, pMsg[i]);
  State& st = St();
  // The application's own Timeout, by its clocks: the shop's device counted
  // it by another computer's clock.
  os::Deadline by(timeout);
  CallResult r;
  // The wait for the reply is worked out from the caller's Timeout as well as the limits, since
  // this call may rightly last as long as the application asked.
  Call(st, wire::kWriteMsgs, &b, WriteWaitMs(st.limits, timeout), &r);
  // The count is taken whatever the status, so a write that failed halfway still tells what went
  // out. It is capped at the number asked: a reply of 9 for 5 messages reports 5.
  if (r.replied && r.fields.Left() >= 4) {
    std::uint32_t sent = r.fields.U32();
    *pNumMsgs = sent < asked ? sent : asked;
  }
  // A write that ran out of time never looks shorter than its Timeout.
  if (r.status == ERR_TIMEOUT) WaitOut(st, by);
  // No answer while the link is up (it is cut and not yet given up): to the
  // application its write ran out of time, as on a device that could not
  // send, and it may send again. The messages may still go out once the
  // link is back, as queued ones do on a device after a timeout.
  if (r.unanswered) return ERR_TIMEOUT;
  return r.status;
}

// Runs under the state lock (Call's hook).
void clearRxHook(State& st, std::uint32_t id, void* arg) {
  st.mu.AssertHeld();
  // arg is the address of the channel number that ioctl passes along with this hook.
  Slot* slot = st.Find(*static_cast<std::uint32_t*>(arg));
  if (!slot) return;
  // Swapping with an empty deque also gives back the queue's memory, which clear() need not do.
  std::deque<PASSTHRU_MSG>().swap(slot->queue);
  // The flag and the id change under the same lock as the emptied queue, so no other holder of
  // st.mu sees one without the others.
  slot->clearPending = true;
  slot->clearID = id;
}

// SCONFIG_LIST checks of GET_CONFIG and SET_CONFIG; 0 when fine.
std::int32_t checkList(const SCONFIG_LIST* l) {
  // A null array is fine when the count is 0: {0, null} passes and {2, null} is refused.
  if (!l || (l->NumOfParams > 0 && !l->ConfigPtr)) return fail(ERR_NULL_PARAMETER, "lista nula");
  if (l->NumOfParams > kMaxParams) return fail(ERR_INVALID_IOCTL_VALUE, "demasiados parametros");
  return 0;
}

// Same rule as checkList: the pointer may be null only for an empty array. The upper limit is left
// to the callers, as it applies to input arrays only.
std::int32_t checkBytes(const SBYTE_ARRAY* a) {
  if (!a || (a->NumOfBytes > 0 && !a->BytePtr)) return fail(ERR_NULL_PARAMETER, kNull);
  return 0;
}

// Each request starts with the channel and the ioctl id; the case then adds its own input.
// Pointers and counts are checked before Call, so a bad argument sends nothing.
std::int32_t ioctl(std::uint32_t channel, std::uint32_t ioctlID, void* pInput, void* pOutput) {
  State& st = St();
  Request b;
  b.U32(channel).U32(ioctlID);
  CallResult r;
  switch (ioctlID) {
    case GET_CONFIG:
    case SET_CONFIG: {
      auto* list = static_cast<SCONFIG_LIST*>(pInput);
      if (std::int32_t e = checkList(list)) return e;
      b.U32(list->NumOfParams);
      for (std::uint32_t i = 0; i < list->NumOfParams; i++)
        b.Param(list->ConfigPtr[i].Parameter, list->ConfigPtr[i].Value);
      Call(st, wire::kIoctl, &b, st.limits.callMs, &r);
      if (r.status != 0 || ioctlID == SET_CONFIG) return r.status;
      // The reply's count is not trusted to fit: with 2 parameters asked and 5 announced, the loop
      // still stops after 2.
      std::uint32_t n = r.fields.U32();
      for (std::uint32_t i = 0; i < n && i < list->NumOfParams && r.fields.Ok(); i++) {
        std::uint32_t id = r.fields.U32();
        std::uint32_t value = r.fields.U32();
        // A value is stored only when it was read whole and its id matches the one asked for at
        // the same position. Otherwise the caller's entry keeps its old value.
        if (r.fields.Ok() && id == list->ConfigPtr[i].Parameter) list->ConfigPtr[i].Value = value;
      }
      if (!r.fields.Ok()) return fail(ERR_FAILED, kDamaged);
      return 0;
    }
    case READ_VBATT:
    case READ_PROG_VOLTAGE: {
      auto* out = static_cast<std::uint32_t*>(pOutput);
      if (!out) return fail(ERR_NULL_PARAMETER, "salida nula");
      Call(st, wire::kIoctl, &b, st.limits.callMs, &r);
      if (r.status != 0) return r.status;
      *out = r.fields.U32();
      if (!r.fields.Ok()) return fail(ERR_FAILED, kDamaged);
      return 0;
    }
    case FIVE_BAUD_INIT: {
      auto* in = static_cast<SBYTE_ARRAY*>(pInput);
      auto* out = static_cast<SBYTE_ARRAY*>(pOutput);
      if (!out) return fail(ERR_NULL_PARAMETER, kNull);
      if (std::int32_t e = checkBytes(in)) return e;
      if (std::int32_t e = checkBytes(out)) return e;
      if (in->NumOfBytes > kMaxBytes) return fail(ERR_INVALID_IOCTL_VALUE, "demasiados bytes");
      // The room in the output array goes along with the input bytes.
      b.Blob(in->BytePtr, in->NumOfBytes).U32(out->NumOfBytes);
      Call(st, wire::kIoctl, &b, st.limits.callMs, &r);
      if (r.status != 0) return r.status;
      std::uint32_t t = r.fields.U32();
      if (!r.fields.Ok()) return fail(ERR_FAILED, kDamaged);
      // The announced length must fit both the caller's array and what is left of the reply before
      // anything is copied.
      if (t <= out->NumOfBytes && t <= r.fields.Left()) {
        const std::uint8_t* p = r.fields.Take(t);
        // With t at 0 BytePtr may be null, which checkBytes allows for an empty array, and memcpy
        // must not be given a null pointer.
        if (t > 0) std::memcpy(out->BytePtr, p, t);
        out->NumOfBytes = t;
      }
      return 0;
    }
    case FAST_INIT: {
      auto* in = static_cast<PASSTHRU_MSG*>(pInput);
      auto* out = static_cast<PASSTHRU_MSG*>(pOutput);
      if (!in || !out) return fail(ERR_NULL_PARAMETER, kNull);
      if (in->DataSize > J2534_MAX_DATA) return fail(ERR_INVALID_MSG, kTooLong);
      PutMsg(b, *in);
      Call(st, wire::kIoctl, &b, st.limits.callMs, &r);
      if (r.status != 0) return r.status;
      if (!TakeMsg(r.fields, out)) return fail(ERR_FAILED, kDamaged);
      return 0;
    }
    case CLEAR_TX_BUFFER:
    case CLEAR_PERIODIC_MSGS:
    case CLEAR_MSG_FILTERS:
    case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
    case SW_CAN_HS:
    case SW_CAN_NS:
      Call(st, wire::kIoctl, &b, st.limits.callMs, &r);
      return r.status;
    case CLEAR_RX_BUFFER:
      // Messages already received wait in this library's own queue, so the hook has to empty that
      // as well. The address of the channel parameter stays valid because it outlives the call.
      Call(st, wire::kIoctl, &b, st.limits.callMs, &r, clearRxHook, &channel);
      return r.status;
    case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
    case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE: {
      auto* in = static_cast<SBYTE_ARRAY*>(pInput);
      if (std::int32_t e = checkBytes(in)) return e;
      if (in->NumOfBytes > kMaxBytes) return fail(ERR_INVALID_IOCTL_VALUE, "demasiados bytes");
      b.Blob(in->BytePtr, in->NumOfBytes);
      Call(st, wire::kIoctl, &b, st.limits.callMs, &r);
      return r.status;
    }
    default:
      return fail(ERR_NOT_SUPPORTED, "Vantrel no lleva esta funcion del escaner");
  }
}

}  // namespace
}  // namespace vantrel::j2534dll

using namespace vantrel::j2534dll;  // NOLINT: the exports below are the library's face

extern "C" {

VANTREL_EXPORT int32_t J2534_CALL PassThruOpen(void* pName, uint32_t* pDeviceID) {
  return guarded([&] { return Open(St(), pDeviceID); });
}

VANTREL_EXPORT int32_t J2534_CALL PassThruClose(uint32_t DeviceID) {
  return guarded([&]() -> std::int32_t {
    State& st = St();
    // Held to the end, through Teardown, so nothing else that takes openLock can run in the middle
    // of a close. It is taken before st.mu; keep that order.
    os::Lock open(st.openLock);
    bool connected;
    {
      // st.mu covers only this look at the flag. Call runs its hook under that lock, so it must
      // not be entered with the lock held.
      os::Lock l(st.mu);
      connected = st.connected;
    }
    if (!connected) return fail(ERR_INVALID_DEVICE_ID, "Vantrel no esta abierto");
    Request b;
    b.U32(DeviceID);
    CallResult r;
    Call(st, wire::kClose, &b, st.limits.closeMs, &r);
    // Runs whatever the reply was: after a failed or unanswered close the local state is dropped
    // all the same.
    Teardown(st);
    // The desktop program gone means there is nothing left to close.
    return r.status == ERR_DEVICE_NOT_CONNECTED ? STATUS_NOERROR : r.status;
  });
}

VANTREL_EXPORT int32_t J2534_CALL PassThruConnect(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags,
                                                  uint32_t BaudRate, uint32_t* pChannelID) {
  return guarded([&]() -> std::int32_t {
    if (!pChannelID) return fail(ERR_NULL_PARAMETER, "pChannelID nulo");
    State& st = St();
    Request b;
    b.U32(DeviceID).U32(ProtocolID).U32(Flags).U32(BaudRate);
    CallResult r;
    Call(st, wire::kConnect, &b, st.limits.callMs, &r);
    if (r.status != 0) return r.status;
    std::uint32_t channel = idOrZero(r);
    bool placed = false;
    {
      os::Lock l(st.mu);
      // A slot already carrying this channel number is used again; otherwise the first free one is
      // taken. With slots 0 and 1 in use and 2 free, the loop picks 2.
      Slot* slot = st.Find(channel);
      for (int i = 0; !slot && i < kSlots; i++) {
        if (!st.slots[i].inUse) slot = &st.slots[i];
      }
      if (slot) {
        // Reset comes first because PassThruDisconnect uses it to give a slot up; run after the
        // next two lines, it would undo them.
        slot->Reset();
        slot->inUse = true;
        slot->channel = channel;
        placed = true;
      }
    }
    if (!placed) return fail(ERR_EXCEEDED_LIMIT, "Vantrel: demasiados canales abiertos");
    *pChannelID = channel;
    return STATUS_NOERROR;
  });
}

VANTREL_EXPORT int32_t J2534_CALL PassThruDisconnect(uint32_t ChannelID) {
  return guarded([&]() -> std::int32_t {
    std::int32_t status = simpleCall(wire::kDisconnect, {ChannelID});
    // A channel the other side does not know is as good as closed, so its slot is freed too. After
    // any other error the slot and its unread messages stay.
    if (status == STATUS_NOERROR || status == ERR_INVALID_CHANNEL_ID) {
      State& st = St();
      os::Lock l(st.mu);
      if (Slot* slot = st.Find(ChannelID)) slot->Reset();
      st.cv.NotifyAll();  // a read waiting on this channel stops
    }
    return status;
  });
}

VANTREL_EXPORT int32_t J2534_CALL PassThruReadMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs,
                                                   uint32_t Timeout) {
  return guarded([&] { return readMsgs(ChannelID, pMsg, pNumMsgs, Timeout); });
}

VANTREL_EXPORT int32_t J2534_CALL PassThruWriteMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg,
                                                    uint32_t* pNumMsgs, uint32_t Timeout) {
  return guarded([&] { return writeMsgs(ChannelID, pMsg, pNumMsgs, Timeout); });
}

VANTREL_EXPORT int32_t J2534_CALL PassThruStartPeriodicMsg(uint32_t ChannelID, PASSTHRU_MSG* pMsg,
                                                           uint32_t* pMsgID, uint32_t TimeInterval) {
  return guarded([&]() -> std::int32_t {
    if (!pMsg || !pMsgID) return fail(ERR_NULL_PARAMETER, kNull);
    if (pMsg->DataSize > J2534_MAX_DATA) return fail(ERR_INVALID_MSG, kTooLong);
    Request b;
    b.U32(ChannelID).U32(TimeInterval);
    PutMsg(b, *pMsg);
    CallResult r;
    Call(St(), wire::kStartPeriodicMsg, &b, St().limits.callMs, &r);
    if (r.status != 0) return r.status;
    *pMsgID = idOrZero(r);
    return STATUS_NOERROR;
  });
}

VANTREL_EXPORT int32_t J2534_CALL PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID) {
  return guarded([&] { return simpleCall(wire::kStopPeriodicMsg, {ChannelID, MsgID}); });
}

VANTREL_EXPORT int32_t J2534_CALL PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType,
                                                         PASSTHRU_MSG* pMaskMsg, PASSTHRU_MSG* pPatternMsg,
                                                         PASSTHRU_MSG* pFlowControlMsg, uint32_t* pFilterID) {
  return guarded([&]() -> std::int32_t {
    if (!pFilterID) return fail(ERR_NULL_PARAMETER, "pFilterID nulo");
    Request b;
    b.U32(ChannelID).U32(FilterType);
    // The three messages go in as pointers, null included: pass and block filters have no flow
    // control message.
    PutOptMsg(b, pMaskMsg);
    PutOptMsg(b, pPatternMsg);
    PutOptMsg(b, pFlowControlMsg);
    CallResult r;
    Call(St(), wire::kStartMsgFilter, &b, St().limits.callMs, &r);
    if (r.status != 0) return r.status;
    *pFilterID = idOrZero(r);
    return STATUS_NOERROR;
  });
}

VANTREL_EXPORT int32_t J2534_CALL PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID) {
  return guarded([&] { return simpleCall(wire::kStopMsgFilter, {ChannelID, FilterID}); });
}

VANTREL_EXPORT int32_t J2534_CALL PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t PinNumber,
                                                                uint32_t Voltage) {
  return guarded([&] { return simpleCall(wire::kSetProgrammingVoltage, {DeviceID, PinNumber, Voltage}); });
}

VANTREL_EXPORT int32_t J2534_CALL PassThruReadVersion(uint32_t DeviceID, char* pFirmwareVersion,
                                                      char* pDllVersion, char* pApiVersion) {
  return guarded([&]() -> std::int32_t {
    if (!pFirmwareVersion || !pDllVersion || !pApiVersion) return fail(ERR_NULL_PARAMETER, kNull);
    Request b;
    b.U32(DeviceID);
    CallResult r;
    Call(St(), wire::kReadVersion, &b, St().limits.callMs, &r);
    if (r.status != 0) return r.status;
    // The reply holds three strings in fixed order, so the second must be read to reach the third.
    // The views are copied out while r is still alive.
    std::string_view firmware = r.fields.Str();
    r.fields.Str();  // the shop's driver library: not shown
    std::string_view api = r.fields.Str();
    copyText(pFirmwareVersion, firmware);
    copyText(pApiVersion, api.empty() ? std::string_view("04.04") : api);
    copyText(pDllVersion, "Vantrel 1.1");
    return STATUS_NOERROR;
  });
}

VANTREL_EXPORT int32_t J2534_CALL PassThruGetLastError(char* pErrorDescription) {
  return guarded([&]() -> std::int32_t {
    // Returned directly, not through fail, which would overwrite the very text the application is
    // asking for.
    if (!pErrorDescription) return ERR_NULL_PARAMETER;
    CopyLastError(pErrorDescription);
    return STATUS_NOERROR;
  });
}

VANTREL_EXPORT int32_t J2534_CALL PassThruIoctl(uint32_t ChannelID, uint32_t IoctlID, void* pInput,
                                                void* pOutput) {
  return guarded([&] { return ioctl(ChannelID, IoctlID, pInput, pOutput); });
}

}  // extern "C"
