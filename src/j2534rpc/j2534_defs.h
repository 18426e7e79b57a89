// The J2534-1 04.04 API values (protocol IDs, ioctl IDs, configuration
// parameters, flags, status codes and their names) plus the J2534-2 ioctls
// SW_CAN_HS / SW_CAN_NS, and the shape of each ioctl's fields in our J2534
// RPC wire format (whose frames and fields are j2534wire/wire.h).
//
// Keep it free of includes beyond the standard library and the wire header.
#pragma once

#include <cstdint>

#include "j2534wire/wire.h"

namespace vantrel::j2534 {

// Protocol IDs.
inline constexpr std::uint32_t J1850VPW = 0x01;
inline constexpr std::uint32_t J1850PWM = 0x02;
inline constexpr std::uint32_t ISO9141 = 0x03;
inline constexpr std::uint32_t ISO14230 = 0x04;
inline constexpr std::uint32_t CAN = 0x05;
inline constexpr std::uint32_t ISO15765 = 0x06;
inline constexpr std::uint32_t SCI_A_ENGINE = 0x07;
inline constexpr std::uint32_t SCI_A_TRANS = 0x08;
inline constexpr std::uint32_t SCI_B_ENGINE = 0x09;
inline constexpr std::uint32_t SCI_B_TRANS = 0x0A;

// Ioctl IDs (0x06 is unassigned).
inline constexpr std::uint32_t GET_CONFIG = 0x01;
inline constexpr std::uint32_t SET_CONFIG = 0x02;
inline constexpr std::uint32_t READ_VBATT = 0x03;
inline constexpr std::uint32_t FIVE_BAUD_INIT = 0x04;
inline constexpr std::uint32_t FAST_INIT = 0x05;
inline constexpr std::uint32_t CLEAR_TX_BUFFER = 0x07;
inline constexpr std::uint32_t CLEAR_RX_BUFFER = 0x08;
inline constexpr std::uint32_t CLEAR_PERIODIC_MSGS = 0x09;
inline constexpr std::uint32_t CLEAR_MSG_FILTERS = 0x0A;
inline constexpr std::uint32_t CLEAR_FUNCT_MSG_LOOKUP_TABLE = 0x0B;
inline constexpr std::uint32_t ADD_TO_FUNCT_MSG_LOOKUP_TABLE = 0x0C;
inline constexpr std::uint32_t DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE = 0x0D;
inline constexpr std::uint32_t READ_PROG_VOLTAGE = 0x0E;
inline constexpr std::uint32_t SW_CAN_HS = 0x8000;
inline constexpr std::uint32_t SW_CAN_NS = 0x8001;

// Configuration parameter IDs (GET_CONFIG / SET_CONFIG).
inline constexpr std::uint32_t DATA_RATE = 0x01;
inline constexpr std::uint32_t LOOPBACK = 0x03;
inline constexpr std::uint32_t NODE_ADDRESS = 0x04;
inline constexpr std::uint32_t NETWORK_LINE = 0x05;
inline constexpr std::uint32_t P1_MIN = 0x06;
inline constexpr std::uint32_t P1_MAX = 0x07;
inline constexpr std::uint32_t P2_MIN = 0x08;
inline constexpr std::uint32_t P2_MAX = 0x09;
inline constexpr std::uint32_t P3_MIN = 0x0A;
inline constexpr std::uint32_t P3_MAX = 0x0B;
inline constexpr std::uint32_t P4_MIN = 0x0C;
inline constexpr std::uint32_t P4_MAX = 0x0D;
inline constexpr std::uint32_t W1 = 0x0E;
inline constexpr std::uint32_t W2 = 0x0F;
inline constexpr std::uint32_t W3 = 0x10;
inline constexpr std::uint32_t W4 = 0x11;
inline constexpr std::uint32_t W5 = 0x12;
inline constexpr std::uint32_t TIDLE = 0x13;
inline constexpr std::uint32_t TINIL = 0x14;
inline constexpr std::uint32_t TWUP = 0x15;
inline constexpr std::uint32_t PARITY = 0x16;
inline constexpr std::uint32_t BIT_SAMPLE_POINT = 0x17;
inline constexpr std::uint32_t SYNC_JUMP_WIDTH = 0x18;
inline constexpr std::uint32_t W0 = 0x19;
inline constexpr std::uint32_t T1_MAX = 0x1A;
inline constexpr std::uint32_t T2_MAX = 0x1B;
inline constexpr std::uint32_t T4_MAX = 0x1C;
inline constexpr std::uint32_t T5_MAX = 0x1D;
inline constexpr std::uint32_t ISO15765_BS = 0x1E;
inline constexpr std::uint32_t ISO15765_STMIN = 0x1F;
inline constexpr std::uint32_t DATA_BITS = 0x20;
inline constexpr std::uint32_t FIVE_BAUD_MOD = 0x21;
inline constexpr std::uint32_t BS_TX = 0x22;
inline constexpr std::uint32_t STMIN_TX = 0x23;
inline constexpr std::uint32_t T3_MAX = 0x24;
inline constexpr std::uint32_t ISO15765_WFT_MAX = 0x25;

// Filter types.
inline constexpr std::uint32_t PASS_FILTER = 0x01;
inline constexpr std::uint32_t BLOCK_FILTER = 0x02;
inline constexpr std::uint32_t FLOW_CONTROL_FILTER = 0x03;

// PassThruConnect flags.
inline constexpr std::uint32_t CAN_29BIT_ID = 0x00000100;
inline constexpr std::uint32_t ISO9141_NO_CHECKSUM = 0x00000200;
inline constexpr std::uint32_t CAN_ID_BOTH = 0x00000800;
inline constexpr std::uint32_t ISO9141_K_LINE_ONLY = 0x00001000;

// RxStatus bits.
inline constexpr std::uint32_t TX_MSG_TYPE = 0x00000001;
inline constexpr std::uint32_t START_OF_MESSAGE = 0x00000002;
inline constexpr std::uint32_t RX_BREAK = 0x00000004;
inline constexpr std::uint32_t TX_INDICATION = 0x00000008;
inline constexpr std::uint32_t ISO15765_PADDING_ERROR = 0x00000010;
inline constexpr std::uint32_t ISO15765_ADDR_TYPE = 0x00000080;  // also a TxFlags bit
// CAN_29BIT_ID (0x100, with the connect flags) is an RxStatus bit too: the
// message came with a 29-bit identifier.

// TxFlags bits.
inline constexpr std::uint32_t ISO15765_FRAME_PAD = 0x00000040;
inline constexpr std::uint32_t WAIT_P3_MIN_ONLY = 0x00000200;
inline constexpr std::uint32_t SCI_MODE = 0x00400000;
inline constexpr std::uint32_t SCI_TX_VOLTAGE = 0x00800000;

// PassThruSetProgrammingVoltage special voltages.
inline constexpr std::uint32_t SHORT_TO_GROUND = 0xFFFFFFFE;
inline constexpr std::uint32_t VOLTAGE_OFF = 0xFFFFFFFF;

// Status codes.
inline constexpr std::uint32_t STATUS_NOERROR = 0x00;
inline constexpr std::uint32_t ERR_NOT_SUPPORTED = 0x01;
inline constexpr std::uint32_t ERR_INVALID_CHANNEL_ID = 0x02;
inline constexpr std::uint32_t ERR_INVALID_PROTOCOL_ID = 0x03;
inline constexpr std::uint32_t ERR_NULL_PARAMETER = 0x04;
inline constexpr std::uint32_t ERR_INVALID_IOCTL_VALUE = 0x05;
inline constexpr std::uint32_t ERR_INVALID_FLAGS = 0x06;
inline constexpr std::uint32_t ERR_FAILED = 0x07;
inline constexpr std::uint32_t ERR_DEVICE_NOT_CONNECTED = 0x08;
inline constexpr std::uint32_t ERR_TIMEOUT = 0x09;
inline constexpr std::uint32_t ERR_INVALID_MSG = 0x0A;
inline constexpr std::uint32_t ERR_INVALID_TIME_INTERVAL = 0x0B;
inline constexpr std::uint32_t ERR_EXCEEDED_LIMIT = 0x0C;
inline constexpr std::uint32_t ERR_INVALID_MSG_ID = 0x0D;
inline constexpr std::uint32_t ERR_DEVICE_IN_USE = 0x0E;
inline constexpr std::uint32_t ERR_INVALID_IOCTL_ID = 0x0F;
inline constexpr std::uint32_t ERR_BUFFER_EMPTY = 0x10;
inline constexpr std::uint32_t ERR_BUFFER_FULL = 0x11;
inline constexpr std::uint32_t ERR_BUFFER_OVERFLOW = 0x12;
inline constexpr std::uint32_t ERR_PIN_INVALID = 0x13;
inline constexpr std::uint32_t ERR_CHANNEL_IN_USE = 0x14;
inline constexpr std::uint32_t ERR_MSG_PROTOCOL_ID = 0x15;
inline constexpr std::uint32_t ERR_INVALID_FILTER_ID = 0x16;
inline constexpr std::uint32_t ERR_NO_FLOW_CONTROL = 0x17;
inline constexpr std::uint32_t ERR_NOT_UNIQUE = 0x18;
inline constexpr std::uint32_t ERR_INVALID_BAUDRATE = 0x19;
inline constexpr std::uint32_t ERR_INVALID_DEVICE_ID = 0x1A;

// The symbolic name of a status code ("ERR_TIMEOUT"), or nullptr for a code
// the API does not define.
constexpr const char* StatusName(std::uint32_t code) {
  constexpr const char* kNames[] = {
      "STATUS_NOERROR",           "ERR_NOT_SUPPORTED",
      "ERR_INVALID_CHANNEL_ID",   "ERR_INVALID_PROTOCOL_ID",
      "ERR_NULL_PARAMETER",       "ERR_INVALID_IOCTL_VALUE",
      "ERR_INVALID_FLAGS",        "ERR_FAILED",
      "ERR_DEVICE_NOT_CONNECTED", "ERR_TIMEOUT",
      "ERR_INVALID_MSG",          "ERR_INVALID_TIME_INTERVAL",
      "ERR_EXCEEDED_LIMIT",       "ERR_INVALID_MSG_ID",
      "ERR_DEVICE_IN_USE",        "ERR_INVALID_IOCTL_ID",
      "ERR_BUFFER_EMPTY",         "ERR_BUFFER_FULL",
      "ERR_BUFFER_OVERFLOW",      "ERR_PIN_INVALID",
      "ERR_CHANNEL_IN_USE",       "ERR_MSG_PROTOCOL_ID",
      "ERR_INVALID_FILTER_ID",    "ERR_NO_FLOW_CONTROL",
      "ERR_NOT_UNIQUE",           "ERR_INVALID_BAUDRATE",
      "ERR_INVALID_DEVICE_ID",
  };
  return code < sizeof(kNames) / sizeof(kNames[0]) ? kNames[code] : nullptr;
}

// The size of PASSTHRU_MSG's data array.
inline constexpr std::uint32_t kMaxMsgData = j2534wire::kMaxMsgData;

// The API's structures and functions are in the pass-thru library's public
// header (vantrel_j2534.h), with every field 32 bits wide on every platform.

// ---------------------------------------------------------------------------
// The J2534 RPC wire format is j2534wire/wire.h; its names are here too, as
// j2534::rpc::k..., beside the shape of each ioctl's fields.

namespace rpc {

using j2534wire::kDefaultPort;
using j2534wire::kHeaderSize;
using j2534wire::kMaxFrameLength;
using j2534wire::kMaxPayload;
using j2534wire::kMinFrameLength;
using j2534wire::kVersion;

using j2534wire::IsReply;
using j2534wire::kBattery;
using j2534wire::kClose;
using j2534wire::kConnect;
using j2534wire::kDisconnect;
using j2534wire::kHello;
using j2534wire::kHelloReply;
using j2534wire::kIoctl;
using j2534wire::kOpen;
using j2534wire::kReadVersion;
using j2534wire::kReplyBit;
using j2534wire::kRxMsgs;
using j2534wire::kSetProgrammingVoltage;
using j2534wire::kStartMsgFilter;
using j2534wire::kStartPeriodicMsg;
using j2534wire::kStopMsgFilter;
using j2534wire::kStopPeriodicMsg;
using j2534wire::kWriteMsgs;
using j2534wire::ReplyTo;

using j2534wire::kMaxBlob;
using j2534wire::kMaxMsgs;
using j2534wire::kMaxParams;
using j2534wire::kMaxText;

// The shape of an ioctl's fields on the wire, by ioctl ID.
enum IoctlKind : int {
  kNotCarried = 0,   // refused with ERR_NOT_SUPPORTED
  kNoFields = 1,     // nothing either way
  kParamsInOut = 2,  // Params in, Params out
  kParamsIn = 3,     // Params in
  kValueOut = 4,     // u32 value out
  kBlobInOut = 5,    // Blob and u32 room for output in, Blob out
  kBlobIn = 6,       // Blob in
  kMsgInOut = 7,     // Msg in, Msg out
};

constexpr int IoctlKindOf(std::uint32_t ioctl) {
  switch (ioctl) {
    case GET_CONFIG:
      return kParamsInOut;
    case SET_CONFIG:
      return kParamsIn;
    case READ_VBATT:
    case READ_PROG_VOLTAGE:
      return kValueOut;
    case FIVE_BAUD_INIT:
      return kBlobInOut;
    case FAST_INIT:
      return kMsgInOut;
    case CLEAR_TX_BUFFER:
    case CLEAR_RX_BUFFER:
    case CLEAR_PERIODIC_MSGS:
    case CLEAR_MSG_FILTERS:
    case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
    case SW_CAN_HS:
    case SW_CAN_NS:
      return kNoFields;
    case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
    case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
      return kBlobIn;
    default:
      return kNotCarried;
  }
}

}  // namespace rpc
}  // namespace vantrel::j2534
