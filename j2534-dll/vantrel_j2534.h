/* Vantrel's pass-thru library: the SAE J2534-1 version 04.04 API (with the
 * J2534-2 ioctls SW_CAN_HS and SW_CAN_NS) as the library exports it.
 *
 * Builds:
 *   VantrelJ2534_64.dll  64-bit Windows, undecorated names.
 *   VantrelJ2534_32.dll  32-bit Windows, __stdcall; every function is
 *                        exported twice at one entry, under its decorated
 *                        name (PassThruOpen@8, ...) and its plain name.
 *   libvantrel_j2534.so  Linux, the same 14 functions with C linkage.
 *
 * The library drives no hardware: every call travels to the Vantrel desktop
 * program on this computer (TCP, 127.0.0.1 port 27534), which forwards it to
 * the shop's scan tool. PassThruOpen proves itself with the key that the
 * desktop program writes once per run into its data folder:
 *   Windows: %LOCALAPPDATA%\Vantrel\j2534.key
 *   Linux:   $XDG_DATA_HOME/Vantrel/j2534.key when XDG_DATA_HOME is set and
 *            not empty, else $HOME/.local/share/Vantrel/j2534.key
 * The file is read anew on every PassThruOpen.
 *
 * The Linux ABI. J2534 defines no Linux interface; this library's is: the
 * 14 functions below with C linkage and the platform's default calling
 * convention, and every J2534 integer (structure fields, IDs, flags,
 * counts, timeouts) a 32-bit unsigned integer (uint32_t), as `unsigned
 * long` is on Windows. So the structures have the same layout everywhere:
 * PASSTHRU_MSG is 4152 bytes (six uint32_t fields, then 4128 data bytes).
 * Note that `unsigned long` is 64 bits on Linux: a client must use these
 * types, not `unsigned long`. Functions return the J2534 status (0 is
 * STATUS_NOERROR) as int32_t.
 *
 * Texts from PassThruGetLastError are Spanish, ASCII only, at most 79
 * characters and a terminating zero; version buffers take 80 bytes.
 *
 * The constants (status codes, protocol, ioctl and filter IDs) are macros.
 * C++ code that takes them from a namespace of its own defines
 * VANTREL_J2534_NO_CONSTANTS before including this header and gets only
 * the structures, the functions and their pointer types.
 */
#ifndef VANTREL_J2534_H
#define VANTREL_J2534_H

#include <stdint.h>

#ifdef _WIN32
#define J2534_CALL __stdcall
#else
#define J2534_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Structures. */
#define J2534_MAX_DATA 4128

typedef struct {
  uint32_t ProtocolID;
  uint32_t RxStatus;
  uint32_t TxFlags;
  uint32_t Timestamp;
  uint32_t DataSize;
  uint32_t ExtraDataIndex;
  unsigned char Data[J2534_MAX_DATA];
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
  unsigned char* BytePtr;
} SBYTE_ARRAY;

#if defined(__cplusplus)
static_assert(sizeof(PASSTHRU_MSG) == 4152, "PASSTHRU_MSG is 4152 bytes on every platform");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(PASSTHRU_MSG) == 4152, "PASSTHRU_MSG is 4152 bytes on every platform");
#endif

#ifndef VANTREL_J2534_NO_CONSTANTS

/* Status codes. */
#define STATUS_NOERROR 0x00
#define ERR_NOT_SUPPORTED 0x01
#define ERR_INVALID_CHANNEL_ID 0x02
#define ERR_INVALID_PROTOCOL_ID 0x03
#define ERR_NULL_PARAMETER 0x04
#define ERR_INVALID_IOCTL_VALUE 0x05
#define ERR_INVALID_FLAGS 0x06
#define ERR_FAILED 0x07
#define ERR_DEVICE_NOT_CONNECTED 0x08
#define ERR_TIMEOUT 0x09
#define ERR_INVALID_MSG 0x0A
#define ERR_INVALID_TIME_INTERVAL 0x0B
#define ERR_EXCEEDED_LIMIT 0x0C
#define ERR_INVALID_MSG_ID 0x0D
#define ERR_DEVICE_IN_USE 0x0E
#define ERR_INVALID_IOCTL_ID 0x0F
#define ERR_BUFFER_EMPTY 0x10
#define ERR_BUFFER_FULL 0x11
#define ERR_BUFFER_OVERFLOW 0x12
#define ERR_PIN_INVALID 0x13
#define ERR_CHANNEL_IN_USE 0x14
#define ERR_MSG_PROTOCOL_ID 0x15
#define ERR_INVALID_FILTER_ID 0x16
#define ERR_NO_FLOW_CONTROL 0x17
#define ERR_NOT_UNIQUE 0x18
#define ERR_INVALID_BAUDRATE 0x19
#define ERR_INVALID_DEVICE_ID 0x1A

/* Protocol IDs. */
#define J1850VPW 0x01
#define J1850PWM 0x02
#define ISO9141 0x03
#define ISO14230 0x04
#define CAN 0x05
#define ISO15765 0x06
#define SCI_A_ENGINE 0x07
#define SCI_A_TRANS 0x08
#define SCI_B_ENGINE 0x09
#define SCI_B_TRANS 0x0A

/* Ioctl IDs. */
#define GET_CONFIG 0x01
#define SET_CONFIG 0x02
#define READ_VBATT 0x03
#define FIVE_BAUD_INIT 0x04
#define FAST_INIT 0x05
#define CLEAR_TX_BUFFER 0x07
#define CLEAR_RX_BUFFER 0x08
#define CLEAR_PERIODIC_MSGS 0x09
#define CLEAR_MSG_FILTERS 0x0A
#define CLEAR_FUNCT_MSG_LOOKUP_TABLE 0x0B
#define ADD_TO_FUNCT_MSG_LOOKUP_TABLE 0x0C
#define DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE 0x0D
#define READ_PROG_VOLTAGE 0x0E
#define SW_CAN_HS 0x8000
#define SW_CAN_NS 0x8001

/* Filter types. */
#define PASS_FILTER 0x01
#define BLOCK_FILTER 0x02
#define FLOW_CONTROL_FILTER 0x03

#endif /* VANTREL_J2534_NO_CONSTANTS */

/* The 14 exported functions. */
int32_t J2534_CALL PassThruOpen(void* pName, uint32_t* pDeviceID);
int32_t J2534_CALL PassThruClose(uint32_t DeviceID);
int32_t J2534_CALL PassThruConnect(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags, uint32_t BaudRate,
                                   uint32_t* pChannelID);
int32_t J2534_CALL PassThruDisconnect(uint32_t ChannelID);
int32_t J2534_CALL PassThruReadMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs,
                                    uint32_t Timeout);
int32_t J2534_CALL PassThruWriteMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs,
                                     uint32_t Timeout);
int32_t J2534_CALL PassThruStartPeriodicMsg(uint32_t ChannelID, PASSTHRU_MSG* pMsg, uint32_t* pMsgID,
                                            uint32_t TimeInterval);
int32_t J2534_CALL PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID);
int32_t J2534_CALL PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType, PASSTHRU_MSG* pMaskMsg,
                                          PASSTHRU_MSG* pPatternMsg, PASSTHRU_MSG* pFlowControlMsg,
                                          uint32_t* pFilterID);
int32_t J2534_CALL PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID);
int32_t J2534_CALL PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t PinNumber, uint32_t Voltage);
int32_t J2534_CALL PassThruReadVersion(uint32_t DeviceID, char* pFirmwareVersion, char* pDllVersion,
                                       char* pApiVersion);
int32_t J2534_CALL PassThruGetLastError(char* pErrorDescription);
int32_t J2534_CALL PassThruIoctl(uint32_t ChannelID, uint32_t IoctlID, void* pInput, void* pOutput);

/* Pointer types for clients that load the library at run time. */
typedef int32_t(J2534_CALL* PTOPEN)(void*, uint32_t*);
typedef int32_t(J2534_CALL* PTCLOSE)(uint32_t);
typedef int32_t(J2534_CALL* PTCONNECT)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*);
typedef int32_t(J2534_CALL* PTDISCONNECT)(uint32_t);
typedef int32_t(J2534_CALL* PTREADMSGS)(uint32_t, PASSTHRU_MSG*, uint32_t*, uint32_t);
typedef int32_t(J2534_CALL* PTWRITEMSGS)(uint32_t, PASSTHRU_MSG*, uint32_t*, uint32_t);
typedef int32_t(J2534_CALL* PTSTARTPERIODICMSG)(uint32_t, PASSTHRU_MSG*, uint32_t*, uint32_t);
typedef int32_t(J2534_CALL* PTSTOPPERIODICMSG)(uint32_t, uint32_t);
typedef int32_t(J2534_CALL* PTSTARTMSGFILTER)(uint32_t, uint32_t, PASSTHRU_MSG*, PASSTHRU_MSG*, PASSTHRU_MSG*,
                                              uint32_t*);
typedef int32_t(J2534_CALL* PTSTOPMSGFILTER)(uint32_t, uint32_t);
typedef int32_t(J2534_CALL* PTSETPROGRAMMINGVOLTAGE)(uint32_t, uint32_t, uint32_t);
typedef int32_t(J2534_CALL* PTREADVERSION)(uint32_t, char*, char*, char*);
typedef int32_t(J2534_CALL* PTGETLASTERROR)(char*);
typedef int32_t(J2534_CALL* PTIOCTL)(uint32_t, uint32_t, void*, void*);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VANTREL_J2534_H */
