#include "trace.h"

#include <fmt/format.h>

#include "j2534rpc/facts.h"

namespace vantrel::rectool {

namespace j = ::vantrel::j2534;
namespace rpc = ::vantrel::j2534::rpc;
using j2534rpc::Dec;
using j2534rpc::Msg;

namespace {

// The J2534 function a call type carries, or nullptr.
const char* callName(uint32_t call) {
  switch (call) {
    case rpc::kHello:
      return "hello";
    case rpc::kOpen:
      return "PassThruOpen";
    case rpc::kClose:
      return "PassThruClose";
    case rpc::kConnect:
      return "PassThruConnect";
    case rpc::kDisconnect:
      return "PassThruDisconnect";
    case rpc::kWriteMsgs:
      return "PassThruWriteMsgs";
    case rpc::kStartPeriodicMsg:
      return "PassThruStartPeriodicMsg";
    case rpc::kStopPeriodicMsg:
      return "PassThruStopPeriodicMsg";
    case rpc::kStartMsgFilter:
      return "PassThruStartMsgFilter";
    case rpc::kStopMsgFilter:
      return "PassThruStopMsgFilter";
    case rpc::kSetProgrammingVoltage:
      return "PassThruSetProgrammingVoltage";
    case rpc::kReadVersion:
      return "PassThruReadVersion";
    case rpc::kIoctl:
      return "PassThruIoctl";
    default:
      return nullptr;
  }
}

}  // namespace

std::string FrameName(uint32_t type) {
  if (type == rpc::kRxMsgs) return "received messages";
  if (type == rpc::kBattery) return "battery";
  if (type <= 0xFF) {
    if (const char* name = callName(type & ~uint32_t{rpc::kReplyBit})) {
      return std::string(name) + ((type & rpc::kReplyBit) ? " reply" : "");
    }
  }
  return fmt::format("frame 0x{:02x}", type);
}

std::string ProtocolName(uint32_t id) {
  // Indexed by protocol ID, so 6 gives "ISO15765"; 0 has no name and falls through to the hex
  // form.
  static const char* kNames[] = {nullptr,       "J1850VPW",     "J1850PWM",   "ISO9141",
                                 "ISO14230",    "CAN",          "ISO15765",   "SCI_A_ENGINE",
                                 "SCI_A_TRANS", "SCI_B_ENGINE", "SCI_B_TRANS"};
  if (id >= 1 && id < std::size(kNames)) return kNames[id];
  return fmt::format("protocol 0x{:x}", id);
}

std::string IoctlName(uint32_t id) {
  switch (id) {
    case j::GET_CONFIG:
      return "GET_CONFIG";
    case j::SET_CONFIG:
      return "SET_CONFIG";
    case j::READ_VBATT:
      return "READ_VBATT";
    case j::FIVE_BAUD_INIT:
      return "FIVE_BAUD_INIT";
    case j::FAST_INIT:
      return "FAST_INIT";
    case j::CLEAR_TX_BUFFER:
      return "CLEAR_TX_BUFFER";
    case j::CLEAR_RX_BUFFER:
      return "CLEAR_RX_BUFFER";
    case j::CLEAR_PERIODIC_MSGS:
      return "CLEAR_PERIODIC_MSGS";
    case j::CLEAR_MSG_FILTERS:
      return "CLEAR_MSG_FILTERS";
    case j::CLEAR_FUNCT_MSG_LOOKUP_TABLE:
      return "CLEAR_FUNCT_MSG_LOOKUP_TABLE";
    case j::ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
      return "ADD_TO_FUNCT_MSG_LOOKUP_TABLE";
    case j::DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
      return "DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE";
    case j::READ_PROG_VOLTAGE:
      return "READ_PROG_VOLTAGE";
    case j::SW_CAN_HS:
      return "SW_CAN_HS";
    case j::SW_CAN_NS:
      return "SW_CAN_NS";
    default:
      return fmt::format("ioctl 0x{:x}", id);
  }
}

std::string StatusName(uint32_t code) {
  // The library lookup gives null for a code it does not know, such as 0x30, which then prints as
  // "status 0x30".
  if (const char* n = j::StatusName(code)) return n;
  return fmt::format("status 0x{:02x}", code);
}

namespace {

// Returns fixed strings, so an unknown type is shown without its number.
const char* filterName(uint32_t t) {
  switch (t) {
    case j::PASS_FILTER:
      return "PASS_FILTER";
    case j::BLOCK_FILTER:
      return "BLOCK_FILTER";
    case j::FLOW_CONTROL_FILTER:
      return "FLOW_CONTROL_FILTER";
    default:
      return "filter type ?";
  }
}

// Null means that the byte is no OBD mode; serviceOf then tries the UDS table. The two tables
// share no value, so the order of the lookups does not change a name.
const char* obdMode(uint8_t mode) {
  switch (mode) {
    case 0x01:
      return "OBD mode 01 current data";
    case 0x02:
      return "OBD mode 02 freeze frame data";
    case 0x03:
      return "OBD mode 03 stored trouble codes";
    case 0x04:
      return "OBD mode 04 clear trouble codes";
    case 0x05:
      return "OBD mode 05 oxygen sensor monitoring";
    case 0x06:
      return "OBD mode 06 on-board monitoring";
    case 0x07:
      return "OBD mode 07 pending trouble codes";
    case 0x08:
      return "OBD mode 08 control of on-board systems";
    case 0x09:
      return "OBD mode 09 vehicle information";
    case 0x0A:
      return "OBD mode 0A permanent trouble codes";
    default:
      return nullptr;
  }
}

// Holds request IDs; positive responses are worked out in ServiceName by taking off 0x40. No ID
// listed here or in obdMode is 0x40 above another one, and a new entry should keep it so, or a
// response would be read as a request.
const char* udsService(uint8_t sid) {
  switch (sid) {
    case 0x10:
      return "DiagnosticSessionControl";
    case 0x11:
      return "ECUReset";
    case 0x14:
      return "ClearDiagnosticInformation";
    case 0x19:
      return "ReadDTCInformation";
    case 0x1A:
      return "ReadECUIdentification";
    case 0x21:
      return "ReadDataByLocalIdentifier";
    case 0x22:
      return "ReadDataByIdentifier";
    case 0x23:
      return "ReadMemoryByAddress";
    case 0x24:
      return "ReadScalingDataByIdentifier";
    case 0x27:
      return "SecurityAccess";
    case 0x28:
      return "CommunicationControl";
    case 0x29:
      return "Authentication";
    case 0x2A:
      return "ReadDataByPeriodicIdentifier";
    case 0x2C:
      return "DynamicallyDefineDataIdentifier";
    case 0x2E:
      return "WriteDataByIdentifier";
    case 0x2F:
      return "InputOutputControlByIdentifier";
    case 0x31:
      return "RoutineControl";
    case 0x34:
      return "RequestDownload";
    case 0x35:
      return "RequestUpload";
    case 0x36:
      return "TransferData";
    case 0x37:
      return "RequestTransferExit";
    case 0x38:
      return "RequestFileTransfer";
    case 0x3B:
      return "WriteDataByLocalIdentifier";
    case 0x3D:
      return "WriteMemoryByAddress";
    case 0x3E:
      return "TesterPresent";
    case 0x83:
      return "AccessTimingParameter";
    case 0x84:
      return "SecuredDataTransmission";
    case 0x85:
      return "ControlDTCSetting";
    case 0x86:
      return "ResponseOnEvent";
    case 0x87:
      return "LinkControl";
    case 0xA5:
      return "ProgrammingMode (GM)";
    default:
      return nullptr;
  }
}

// Null for an unlisted reason code, which makes ServiceName print the number instead.
const char* nrcName(uint8_t nrc) {
  switch (nrc) {
    case 0x10:
      return "generalReject";
    case 0x11:
      return "serviceNotSupported";
    case 0x12:
      return "subFunctionNotSupported";
    case 0x13:
      return "incorrectMessageLengthOrInvalidFormat";
    case 0x14:
      return "responseTooLong";
    case 0x21:
      return "busyRepeatRequest";
    case 0x22:
      return "conditionsNotCorrect";
    case 0x24:
      return "requestSequenceError";
    case 0x25:
      return "noResponseFromSubnetComponent";
    case 0x26:
      return "failurePreventsExecutionOfRequestedAction";
    case 0x31:
      return "requestOutOfRange";
    case 0x33:
      return "securityAccessDenied";
    case 0x35:
      return "invalidKey";
    case 0x36:
      return "exceedNumberOfAttempts";
    case 0x37:
      return "requiredTimeDelayNotExpired";
    case 0x70:
      return "uploadDownloadNotAccepted";
    case 0x71:
      return "transferDataSuspended";
    case 0x72:
      return "generalProgrammingFailure";
    case 0x73:
      return "wrongBlockSequenceCounter";
    case 0x78:
      return "requestCorrectlyReceived-ResponsePending";
    case 0x7E:
      return "subFunctionNotSupportedInActiveSession";
    case 0x7F:
      return "serviceNotSupportedInActiveSession";
    default:
      return nullptr;
  }
}

// The name of a request's service byte.
std::string serviceOf(uint8_t sid) {
  if (const char* n = obdMode(sid)) return n;
  if (const char* n = udsService(sid)) return n;
  return {};
}

// Shows at most max bytes, then the full length: 100 bytes give the first 64 followed by "… (100
// bytes)". This keeps long transfer blocks from filling the trace.
std::string hex(std::span<const uint8_t> b, size_t max = 64) {
  std::string s;
  for (size_t i = 0; i < b.size() && i < max; i++) {
    if (i) s.push_back(' ');
    s += fmt::format("{:02X}", b[i]);
  }
  if (b.size() > max) s += fmt::format(" … ({} bytes)", b.size());
  return s;
}

// Gives an empty string when the key is missing or its value is not a string, so a badly formed
// gate record leaves a blank and does not throw.
std::string text(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Tries the negative response first, then a request, then a positive response. The programming
// step is looked up from the whole payload afterwards, so it can stand alone when the first byte
// has no name.
std::string ServiceName(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  std::string name;
  uint8_t sid = p[0];
  if (sid == 0x7F) {
    // A negative response is 0x7F, the refused service, then the reason. Each byte is read only if
    // present: 7F 34 70 gives "negative response to RequestDownload: uploadDownloadNotAccepted",
    // and a lone 7F gives just "negative response".
    std::string of = p.size() > 1 ? serviceOf(p[1]) : "";
    const char* nrc = p.size() > 2 ? nrcName(p[2]) : nullptr;
    name = "negative response" + (of.empty() ? "" : " to " + of) +
           (nrc            ? std::string(": ") + nrc
            : p.size() > 2 ? fmt::format(": 0x{:02X}", p[2])
                           : "");
  } else if (std::string req = serviceOf(sid); !req.empty()) {
    name = req;
  } else if (sid >= 0x40 && !(req = serviceOf(static_cast<uint8_t>(sid - 0x40))).empty()) {
    // A positive response is the request ID plus 0x40: 0x62 - 0x40 = 0x22, so it reads
    // "ReadDataByIdentifier response". The lower bound of 0x40 keeps the subtraction from wrapping
    // around.
    name = req + " response";
  }
  std::string_view step = j2534rpc::ProgrammingStep(p);
  if (!step.empty()) name += (name.empty() ? "" : " — ") + std::string(step);
  return name;
}

// When the message splits into address and payload, the service is named from the payload, since
// the first byte of the raw data belongs to the address. Otherwise the raw data is printed with no
// service name.
std::string DescribeMsg(const Msg& m) {
  std::string s = ProtocolName(m.ProtocolID);
  auto pl = j2534rpc::Payload(m);
  if (pl) {
    s += fmt::format(" {:X}: {}", pl->Address, hex(pl->Bytes));
    std::string svc = ServiceName(pl->Bytes);
    if (!svc.empty()) s += " [" + svc + "]";
  } else {
    s += ": " + hex(m.Data);
  }
  // Flags and receive status are shown only when set, which keeps ordinary messages short.
  if (m.TxFlags) s += fmt::format(" tx 0x{:x}", m.TxFlags);
  if (m.RxStatus) s += fmt::format(" rx 0x{:x}", m.RxStatus);
  return s;
}

// Builds a row for trouble outside the records themselves. It leaves the timeline and lastT_
// alone, so the caller supplies the time.
Row Tracer::Problem(std::string what, int64_t t) {
  Row r;
  r.t = t;
  r.from = "vantrel-rec";
  r.kind = "problem";
  r.text = std::move(what);
  r.failed = true;
  return r;
}

Row Tracer::Add(const record::Line& line) {
  // Keeps the largest time seen, so a record with an earlier time does not move the end of the
  // timeline back.
  lastT_ = std::max(lastT_, line.t);
  // Type 0 marks a record that is not a frame: a note or a gate decision.
  if (line.type != 0) return frame(line);
  Row r;
  r.t = line.t;
  r.from = line.from;
  if (line.gate) {
    const auto& g = *line.gate;
    GatePoint p;
    p.t = line.t;
    auto allowed = g.find("allowed");
    // Only a real boolean true counts as allowed; a missing or mistyped field is shown as refused.
    p.allowed = allowed != g.end() && allowed->is_boolean() && allowed->get<bool>();
    p.step = text(g, "step");
    p.reason = text(g, "reason");
    gates_.push_back(p);
    r.kind = "gate";
    r.failed = !p.allowed;
    r.text = fmt::format("gate {}: {}", p.allowed ? "allowed" : "refused", p.step);
    if (!p.reason.empty()) r.details.push_back(p.reason);
    if (auto checks = g.find("checks"); checks != g.end() && checks->is_array()) {
      for (const auto& c : *checks) {
        // A check that is no object is skipped, and one without a boolean "ok" counts as failed
        // below.
        if (!c.is_object()) continue;
        auto ok = c.find("ok");
        bool good = ok != c.end() && ok->is_boolean() && ok->get<bool>();
        // "ok  " is padded to the width of "FAIL" so the labels line up.
        r.details.push_back(
            fmt::format("{} {}: {}", good ? "ok  " : "FAIL", text(c, "label"), text(c, "value")));
      }
    }
    if (std::string note = text(g, "note"); !note.empty()) r.details.push_back("note: " + note);
    // Put in front last, so the record's own description comes before the reason, checks and note.
    if (!line.what.empty()) r.details.insert(r.details.begin(), line.what);
    return r;
  }
  r.kind = "note";
  // A record with no description is shown as its whole JSON on one line. The replace handler swaps
  // invalid UTF-8 for a substitute character, where the default would throw.
  r.text = line.what.empty()
               ? line.json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
               : line.what;
  return r;
}

// Handles each frame in one pass over the payload. Decoding is sequential, so fields must be read
// in the order they were written. A damaged frame still gives a row.
Row Tracer::frame(const record::Line& line) {
  Row r;
  r.t = line.t;
  r.from = line.from;
  uint32_t type = line.type;
  std::string name = FrameName(type);
  Dec d(line.payload);

  if (type == rpc::kBattery) {
    uint32_t mv = d.U32();
    r.kind = "battery";
    // Only a complete reading joins the timeline; 10500 mV is stored as 10.5 V.
    if (d.Ok()) {
      volts_.push_back({line.t, mv / 1000.0});
      r.text = fmt::format("battery {:.1f} V", mv / 1000.0);
    } else {
      r.text = "battery (damaged frame)";
    }
    return r;
  }
  if (type == rpc::kRxMsgs) {
    auto msgs = d.Msgs(rpc::kMaxMsgs);
    r.kind = "messages";
    r.text = fmt::format("received messages on channel {}: {}", line.tag, msgs.size());
    for (const auto& m : msgs) r.details.push_back(DescribeMsg(m));
    // Checked after decoding, so the messages that came out are listed before the damage is
    // reported.
    if (!d.Ok()) r.details.push_back("(damaged frame: " + d.Err().error().Text() + ")");
    return r;
  }

  // Must come before the reply bit is looked at, since types from 0xC0 up also have it set. Type
  // 0xC7 with id 199 and payload 00 00 prints as "frame 0xc7 id 199: 00 00".
  if (type >= rpc::kRxMsgs || type > 0xFF) {
    r.kind = "frame";
    r.text = fmt::format("{} id {}: {}", name, line.tag, hex(line.payload));
    return r;
  }
  bool reply = (type & rpc::kReplyBit) != 0;
  uint32_t call = type & ~uint32_t{rpc::kReplyBit};
  std::string fields;
  if (!reply) {
    r.kind = "call";
    Pending p{line.t, 0};
    switch (call) {
      case rpc::kClose:
      case rpc::kReadVersion:
        fields = fmt::format("device {}", d.U32());
        break;
      case rpc::kConnect: {
        // The reads are separate declarations because these run from left to right. As arguments
        // of one format call their order would be unspecified, and the fields could be swapped.
        uint32_t dev = d.U32(), proto = d.U32(), flags = d.U32(), baud = d.U32();
        fields = fmt::format("device {} {} flags 0x{:x} {} baud", dev, ProtocolName(proto), flags, baud);
        break;
      }
      case rpc::kDisconnect:
        fields = fmt::format("channel {}", d.U32());
        break;
      case rpc::kWriteMsgs: {
        uint32_t ch = d.U32(), timeout = d.U32();
        auto msgs = d.Msgs(rpc::kMaxMsgs);
        fields = fmt::format("channel {} timeout {} ms, {} message(s)", ch, timeout, msgs.size());
        for (const auto& m : msgs) r.details.push_back(DescribeMsg(m));
        break;
      }
      case rpc::kStartPeriodicMsg: {
        uint32_t ch = d.U32(), every = d.U32();
        auto m = d.Msg();
        fields = fmt::format("channel {} every {} ms", ch, every);
        // A single message is described only if it decoded completely.
        if (d.Ok()) r.details.push_back(DescribeMsg(m));
        break;
      }
      case rpc::kStopPeriodicMsg: {
        uint32_t ch = d.U32(), id = d.U32();
        fields = fmt::format("channel {} periodic {}", ch, id);
        break;
      }
      case rpc::kStartMsgFilter: {
        uint32_t ch = d.U32(), ft = d.U32();
        fields = fmt::format("channel {} {}", ch, filterName(ft));
        const char* what[] = {"mask", "pattern", "flow control"};
        // The three messages come in this fixed order and each may be absent. Every one must be
        // read even so, to keep the next at the right place; an absent one adds no line.
        for (const char* w : what) {
          auto m = d.OptMsg();
          if (m) r.details.push_back(std::string(w) + ": " + DescribeMsg(*m));
        }
        break;
      }
      case rpc::kStopMsgFilter: {
        uint32_t ch = d.U32(), id = d.U32();
        fields = fmt::format("channel {} filter {}", ch, id);
        break;
      }
      case rpc::kSetProgrammingVoltage: {
        uint32_t dev = d.U32(), pin = d.U32(), mv = d.U32();
        fields = fmt::format("device {} pin {} {} mV", dev, pin, mv);
        break;
      }
      case rpc::kIoctl: {
        uint32_t id = d.U32(), ioctl = d.U32();
        // Kept for the reply, which does not repeat the ioctl ID and cannot be interpreted without
        // it.
        p.ioctl = ioctl;
        fields = fmt::format("{} on {}", IoctlName(ioctl), id);
        // Only these two kinds have their payload read on as a parameter list.
        if (j2534rpc::KindOf(ioctl) == rpc::kParamsInOut || j2534rpc::KindOf(ioctl) == rpc::kParamsIn) {
          for (const auto& prm : d.Params()) fields += fmt::format(" 0x{:x}={}", prm.ID, prm.Value);
        }
        break;
      }
      default:
        break;
    }
    if (!d.Ok() && call != rpc::kOpen) fields += " (damaged: " + d.Err().error().Text() + ")";
    // The type has no reply bit here, so the key equals the {call, id} pair that the reply looks
    // up. A damaged request is stored too, so its reply can still be timed.
    pending_[{type, line.tag}] = p;
    r.text = fmt::format("{} #{}", name, line.tag) + (fields.empty() ? "" : " " + fields);
    return r;
  }

  // Replies from "vantrel" are refusals made on this side instead of answers from the device's
  // side. Both have the same layout and are decoded alike.
  r.kind = line.from == "vantrel" ? "refusal" : "reply";
  uint32_t status = d.U32();
  std::string errText = d.Str();
  Pending p;
  bool matched = false;
  if (auto it = pending_.find({call, line.tag}); it != pending_.end()) {
    p = it->second;
    matched = true;
    // Each request is used up by its first reply. A repeated reply finds nothing, so it gets no
    // round trip and adds no second call point.
    pending_.erase(it);
  }
  if (d.Ok()) {
    switch (call) {
      case rpc::kOpen:
        fields = fmt::format("device {}", d.U32());
        break;
      case rpc::kConnect:
        fields = fmt::format("channel {}", d.U32());
        break;
      case rpc::kWriteMsgs:
        fields = fmt::format("{} sent", d.U32());
        break;
      case rpc::kStartPeriodicMsg:
        fields = fmt::format("periodic {}", d.U32());
        break;
      case rpc::kStartMsgFilter:
        fields = fmt::format("filter {}", d.U32());
        break;
      case rpc::kReadVersion: {
        std::string fw = d.Str(), dll = d.Str(), api = d.Str();
        // A failed call may carry only status and text. Reading the strings then fails and the
        // fields are left out, as in "ERR_TIMEOUT "sin respuesta"".
        if (d.Ok()) fields = fmt::format("firmware \"{}\" library \"{}\" API \"{}\"", fw, dll, api);
        break;
      }
      case rpc::kIoctl:
        // The value is read only for a successful ioctl whose request was seen and is of the kind
        // that returns one: with READ_VBATT remembered, 10500 gives "READ_VBATT = 10500 mV".
        if (status == 0 && matched && j2534rpc::KindOf(p.ioctl) == rpc::kValueOut) {
          uint32_t v = d.U32();
          if (d.Ok()) fields = fmt::format("{} = {} mV", IoctlName(p.ioctl), v);
        }
        break;
      default:
        break;
    }
  }
  r.failed = status != 0;
  r.text = fmt::format("{} #{} {}", name, line.tag, StatusName(status));
  if (!errText.empty()) r.text += fmt::format(" \"{}\"", errText);
  // Checked again because the switch above went on reading; a field that could not be decoded must
  // not appear as a value.
  if (!fields.empty() && d.Ok()) r.text += " " + fields;
  if (matched) {
    int64_t rtt = line.t - p.t;
    r.text += fmt::format(" ({} ms)", rtt);
    // The point starts at the request's time but is added when the reply arrives, so calls_ is
    // ordered by reply. Refusals count as well, with their status, and the name is the call's,
    // without " reply".
    calls_.push_back({p.t, rtt, FrameName(call), status});
  }
  return r;
}

void WriteText(std::ostream& out, const Row& row) {
  // Times are in milliseconds, so 12 prints as "    0.012". The widths are minimums: a longer
  // sender such as "vantrel-rec" pushes the text to the right and is not cut.
  out << fmt::format("{:>9.3f}  {:<8} {}\n", row.t / 1000.0, row.from, row.text);
  // Blank time and sender columns put the details two places further in than the text of their
  // row.
  for (const auto& d : row.details) out << fmt::format("{:>9}  {:<8}   {}\n", "", "", d);
}

}  // namespace vantrel::rectool
