// A test-only vendor J2534 library with scripted answers (fake_vendor.h),
// built three ways:
//   (default)           all fourteen functions;
//   FAKE_MINIMAL        the nine required ones only;
//   FAKE_NO_LAST_ERROR  without PassThruGetLastError, so not a J2534 library.
// With the environment variable FAKE_VENDOR_BLOCK_FIFO (POSIX) the reads
// block, as a vendor's PassThruReadMsgs that hangs does, until someone opens
// that FIFO for writing and closes it; from then on they answer at once.
#include "fake_vendor.h"

#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

FakeVendor state;

// The scripted failure of `fn`, or 0.
std::int32_t fails(const char* fn) {
  if (state.failFn == nullptr || std::strcmp(state.failFn, fn) != 0) return 0;
  return state.failStatus;
}

}  // namespace

FAKE_EXPORT FakeVendor* FakeVendorState() { return &state; }

FAKE_EXPORT std::int32_t J2534_CALL PassThruOpen(void*, std::uint32_t* id) {
  std::lock_guard lk(state.mu);
  if (auto st = fails("PassThruOpen")) return st;
  ++state.opens;
  *id = 7;
  return 0;
}

FAKE_EXPORT std::int32_t J2534_CALL PassThruClose(std::uint32_t) {
  std::lock_guard lk(state.mu);
  ++state.closes;
  return fails("PassThruClose");
}

FAKE_EXPORT std::int32_t J2534_CALL PassThruConnect(std::uint32_t, std::uint32_t protocol, std::uint32_t flags,
                                                   std::uint32_t baud, std::uint32_t* ch) {
  std::lock_guard lk(state.mu);
  if (auto st = fails("PassThruConnect")) return st;
  ++state.connects;
  state.connectProtocol = protocol;
  state.connectFlags = flags;
  state.connectBaud = baud;
  *ch = 3;
  return 0;
}

FAKE_EXPORT std::int32_t J2534_CALL PassThruDisconnect(std::uint32_t) {
  std::lock_guard lk(state.mu);
  ++state.disconnects;
  return fails("PassThruDisconnect");
}

FAKE_EXPORT std::int32_t J2534_CALL PassThruReadMsgs(std::uint32_t, PASSTHRU_MSG* msgs, std::uint32_t* n,
                                                    std::uint32_t timeout) {
#ifndef _WIN32
  static bool released = false;
  if (const char* fifo = std::getenv("FAKE_VENDOR_BLOCK_FIFO"); fifo && !released) {
    int fd = ::open(fifo, O_RDONLY);  // waits for a writer
    if (fd >= 0) {
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
      ::close(fd);
    }
    released = true;
  }
#endif
  std::lock_guard lk(state.mu);
  state.lastReadAsked = *n;
  state.lastReadTimeout = timeout;
  if (auto st = fails("PassThruReadMsgs")) {
    *n = 0;
    return st;
  }
  std::uint32_t asked = *n, got = 0;
  while (got < asked && !state.rx.empty()) {
    msgs[got++] = state.rx.front();
    state.rx.erase(state.rx.begin());
  }
  *n = got + state.extraCount;
  return got == 0 ? state.emptyStatus : 0;
}

FAKE_EXPORT std::int32_t J2534_CALL PassThruWriteMsgs(std::uint32_t, PASSTHRU_MSG* msgs, std::uint32_t* n,
                                                     std::uint32_t) {
  std::lock_guard lk(state.mu);
  for (std::uint32_t i = 0; i < *n; ++i) state.written.push_back(msgs[i]);
  if (state.writeClaim > 0) *n = state.writeClaim;
  return fails("PassThruWriteMsgs");
}

FAKE_EXPORT std::int32_t J2534_CALL PassThruStartMsgFilter(std::uint32_t, std::uint32_t type,
                                                          PASSTHRU_MSG* mask, PASSTHRU_MSG* pattern,
                                                          PASSTHRU_MSG* flow, std::uint32_t* id) {
  std::lock_guard lk(state.mu);
  if (auto st = fails("PassThruStartMsgFilter")) return st;
  state.filterType = type;
  if (mask) state.filterMask = *mask;
  if (pattern) state.filterPattern = *pattern;
  state.filterFlowNull = flow == nullptr;
  *id = 11;
  return 0;
}

FAKE_EXPORT std::int32_t J2534_CALL PassThruIoctl(std::uint32_t, std::uint32_t ioctl, void* in, void* out) {
  std::lock_guard lk(state.mu);
  state.ioctls.push_back(ioctl);
  if (auto st = fails("PassThruIoctl")) return st;
  switch (ioctl) {
    case 0x01: {  // GET_CONFIG: every value becomes its parameter times ten
      auto* l = static_cast<SCONFIG_LIST*>(in);
      for (std::uint32_t i = 0; i < l->NumOfParams; ++i)
        l->ConfigPtr[i].Value = l->ConfigPtr[i].Parameter * 10;
      break;
    }
    case 0x02: {  // SET_CONFIG
      auto* l = static_cast<SCONFIG_LIST*>(in);
      state.configIn.assign(l->ConfigPtr, l->ConfigPtr + l->NumOfParams);
      break;
    }
    case 0x03:  // READ_VBATT
      *static_cast<std::uint32_t*>(out) = state.vbattMV;
      break;
    case 0x04: {  // FIVE_BAUD_INIT: answers its input back
      auto* i = static_cast<SBYTE_ARRAY*>(in);
      auto* o = static_cast<SBYTE_ARRAY*>(out);
      state.outBytesLent = o->NumOfBytes;
      std::uint32_t n = i->NumOfBytes < o->NumOfBytes ? i->NumOfBytes : o->NumOfBytes;
      std::memcpy(o->BytePtr, i->BytePtr, n);
      o->NumOfBytes = state.outBytesClaim > 0 ? state.outBytesClaim : n;
      break;
    }
    default:
      break;
  }
  return 0;
}

#ifndef FAKE_NO_LAST_ERROR
FAKE_EXPORT std::int32_t J2534_CALL PassThruGetLastError(char* text) {
  std::lock_guard lk(state.mu);
  if (state.lastErrorUnterminated) {
    std::memset(text, 'x', 256);
  } else {
    std::memcpy(text, state.lastError, sizeof state.lastError);
  }
  return 0;
}
#endif

#if !defined(FAKE_MINIMAL) && !defined(FAKE_NO_LAST_ERROR)
FAKE_EXPORT std::int32_t J2534_CALL PassThruStartPeriodicMsg(std::uint32_t, PASSTHRU_MSG*, std::uint32_t* id,
                                                            std::uint32_t) {
  *id = 5;
  return 0;
}
FAKE_EXPORT std::int32_t J2534_CALL PassThruStopPeriodicMsg(std::uint32_t, std::uint32_t) { return 0; }
FAKE_EXPORT std::int32_t J2534_CALL PassThruStopMsgFilter(std::uint32_t, std::uint32_t) { return 0; }
FAKE_EXPORT std::int32_t J2534_CALL PassThruSetProgrammingVoltage(std::uint32_t, std::uint32_t,
                                                                 std::uint32_t) {
  return 0;
}
FAKE_EXPORT std::int32_t J2534_CALL PassThruReadVersion(std::uint32_t, char* fw, char* dll, char* api) {
  std::strcpy(fw, "  FW 2.1 ");
  std::strcpy(dll, "DLL 3.0");
  std::strcpy(api, "04.04");
  return 0;
}
#endif
