// Test-only J2534 libraries for the probe, one source built three ways:
//   FAKE_NOEXPORTS  exports PassThruOpen and PassThruClose only;
//   FAKE_REFUSES     the nine functions a client needs, none of the five
//                    optional ones, and a PassThruOpen that refuses with
//                    status 8 and the text the virtual scanner gives with no
//                    desktop program to talk to;
//   FAKE_SLOW        a device whose reads first find nothing (ERR_TIMEOUT,
//                    then ERR_BUFFER_EMPTY), then the echo of the request,
//                    and answers the codes request only after a "response
//                    pending".
#include <cstdint>
#include <cstring>

#include "vantrel_j2534.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using msg = PASSTHRU_MSG;

#if defined(FAKE_REFUSES)
const char kLast[] = "Abre Vantrel y conectate a un taller primero";
std::int32_t openStatus(std::uint32_t*) { return 8; }
#else
const char kLast[] = "un texto de antes";
std::int32_t openStatus(std::uint32_t* id) {
  *id = 1;
  return 0;
}
#endif

#if defined(FAKE_SLOW)
std::uint8_t service = 0;  // of the last request written
int reads = 0;             // since it was written

void put(msg* m, std::uint32_t rxStatus, const char* payload, std::uint32_t n) {
  std::memset(m, 0, sizeof *m);
  m->ProtocolID = 6;
  m->RxStatus = rxStatus;
  const std::uint8_t id[4] = {0x00, 0x00, 0x07, 0xE8};
  std::memcpy(m->Data, id, 4);
  std::memcpy(m->Data + 4, payload, n);
  m->DataSize = 4 + n;
}
#endif

}  // namespace

FAKE_EXPORT std::int32_t PassThruOpen(void*, std::uint32_t* id) { return openStatus(id); }
FAKE_EXPORT std::int32_t PassThruClose(std::uint32_t) { return 0; }

#ifndef FAKE_NOEXPORTS
FAKE_EXPORT std::int32_t PassThruConnect(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                         std::uint32_t* ch) {
  *ch = 1;
  return 0;
}
FAKE_EXPORT std::int32_t PassThruDisconnect(std::uint32_t) { return 0; }
FAKE_EXPORT std::int32_t PassThruStartMsgFilter(std::uint32_t, std::uint32_t, msg*, msg*, msg*,
                                                std::uint32_t* id) {
  *id = 1;
  return 0;
}
FAKE_EXPORT std::int32_t PassThruIoctl(std::uint32_t, std::uint32_t, void*, void*) { return 1; }
FAKE_EXPORT std::int32_t PassThruGetLastError(char* out) {
  if (out == nullptr) return 4;
  std::memcpy(out, kLast, sizeof kLast);
  return 0;
}

#if defined(FAKE_SLOW)
FAKE_EXPORT std::int32_t PassThruWriteMsgs(std::uint32_t, msg* m, std::uint32_t*, std::uint32_t) {
  service = m->Data[4];
  reads = 0;
  return 0;
}
FAKE_EXPORT std::int32_t PassThruReadMsgs(std::uint32_t, msg* m, std::uint32_t* n, std::uint32_t) {
  *n = 1;
  switch (reads++) {
    case 0:
      *n = 0;
      return 9;
    case 1:
      *n = 0;
      return 16;
    case 2:
      put(m, 0x01, service == 0x09 ? "\x09\x02" : "\x03", service == 0x09 ? 2 : 1);
      return 0;
    case 3:
      if (service == 0x09) {
        put(m, 0,
            "\x49\x02\x01"
            "1FAKE000000000042",
            20);
      } else {
        put(m, 0, "\x7F\x03\x78", 3);
      }
      return 0;
    default:
      put(m, 0, "\x43\x01\x03\x01", 4);
      return 0;
  }
}
#else
FAKE_EXPORT std::int32_t PassThruReadMsgs(std::uint32_t, msg*, std::uint32_t* n, std::uint32_t) {
  *n = 0;
  return 8;
}
FAKE_EXPORT std::int32_t PassThruWriteMsgs(std::uint32_t, msg*, std::uint32_t* n, std::uint32_t) {
  *n = 0;
  return 8;
}
#endif
#endif
