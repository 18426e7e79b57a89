/*
 * The SAE J2534-1 04.04 pass-thru API as a library exports it: the
 * structures, the fourteen functions and their pointer types.
 *
 * Every J2534 integer is a 32-bit unsigned number (uint32_t) on every
 * platform, so PASSTHRU_MSG is 4152 bytes everywhere, as it is on Windows
 * (where the standard's `unsigned long` is 32 bits). On Linux the functions
 * have C linkage and the platform's calling convention; on 32-bit Windows
 * they are __stdcall, exported both under their plain names and under the
 * decorated ones (PassThruOpen@8). The status a function returns is a
 * 32-bit number: the standard's `long` on Windows.
 *
 * The constants of the API (protocol, ioctl and status codes) are in
 * j2534rpc/j2534_defs.h. This header stands alone and is valid C and C++.
 */
#ifndef VANTREL_J2534_API_H
#define VANTREL_J2534_API_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define J2534_API __stdcall
#else
#define J2534_API
#endif

#define J2534_MAX_DATA 4128

typedef struct {
  uint32_t ProtocolID;
  uint32_t RxStatus;
  uint32_t TxFlags;
  uint32_t Timestamp;
  uint32_t DataSize;
  uint32_t ExtraDataIndex;
  uint8_t Data[J2534_MAX_DATA];
} PASSTHRU_MSG;

typedef struct {
  uint32_t Parameter;
  uint32_t Value;
} SCONFIG;

typedef struct {
  uint32_t NumOfParams;
  SCONFIG* ConfigPtr;
} SCONFIG_LIST;

typedef struct {
  uint32_t NumOfBytes;
  uint8_t* BytePtr;
} SBYTE_ARRAY;

#ifdef __cplusplus
static_assert(sizeof(PASSTHRU_MSG) == 4152, "PASSTHRU_MSG is 4152 bytes on every platform");
extern "C" {
#endif

/* The texts of PassThruReadVersion and PassThruGetLastError are at most 79
 * bytes and a terminating zero: callers lend buffers of 80 bytes. */
int32_t J2534_API PassThruOpen(void* pName, uint32_t* pDeviceID);
int32_t J2534_API PassThruClose(uint32_t DeviceID);
int32_t J2534_API PassThruConnect(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags, uint32_t BaudRate,
                                  uint32_t* pChannelID);
int32_t J2534_API PassThruDisconnect(uint32_t ChannelID);
int32_t J2534_API PassThruReadMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs,
                                   uint32_t Timeout);
int32_t J2534_API PassThruWriteMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs,
                                    uint32_t Timeout);
int32_t J2534_API PassThruStartPeriodicMsg(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pMsgID,
                                           uint32_t TimeInterval);
int32_t J2534_API PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID);
int32_t J2534_API PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType, PASSTHRU_MSG* pMaskMsg,
                                         PASSTHRU_MSG* pPatternMsg, PASSTHRU_MSG* pFlowControlMsg,
                                         uint32_t* pFilterID);
int32_t J2534_API PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID);
int32_t J2534_API PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t PinNumber, uint32_t Voltage);
int32_t J2534_API PassThruReadVersion(uint32_t DeviceID, char* pFirmwareVersion, char* pDllVersion,
                                      char* pApiVersion);
int32_t J2534_API PassThruGetLastError(char* pErrorDescription);
int32_t J2534_API PassThruIoctl(uint32_t ChannelID, uint32_t IoctlID, void* pInput, void* pOutput);

/* The same functions as a client binds them from a loaded library. */
typedef int32_t(J2534_API* PTOPEN)(void*, uint32_t*);
typedef int32_t(J2534_API* PTCLOSE)(uint32_t);
typedef int32_t(J2534_API* PTCONNECT)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*);
typedef int32_t(J2534_API* PTDISCONNECT)(uint32_t);
typedef int32_t(J2534_API* PTREADMSGS)(uint32_t, PASSTHRU_MSG*, uint32_t*, uint32_t);
typedef int32_t(J2534_API* PTWRITEMSGS)(uint32_t, PASSTHRU_MSG*, uint32_t*, uint32_t);
typedef int32_t(J2534_API* PTSTARTPERIODICMSG)(uint32_t, PASSTHRU_MSG*, uint32_t*, uint32_t);
typedef int32_t(J2534_API* PTSTOPPERIODICMSG)(uint32_t, uint32_t);
typedef int32_t(J2534_API* PTSTARTMSGFILTER)(uint32_t, uint32_t, PASSTHRU_MSG*, PASSTHRU_MSG*, PASSTHRU_MSG*,
                                             uint32_t*);
typedef int32_t(J2534_API* PTSTOPMSGFILTER)(uint32_t, uint32_t);
typedef int32_t(J2534_API* PTSETPROGRAMMINGVOLTAGE)(uint32_t, uint32_t, uint32_t);
typedef int32_t(J2534_API* PTREADVERSION)(uint32_t, char*, char*, char*);
typedef int32_t(J2534_API* PTGETLASTERROR)(char*);
typedef int32_t(J2534_API* PTIOCTL)(uint32_t, uint32_t, void*, void*);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_J2534_API_H */
