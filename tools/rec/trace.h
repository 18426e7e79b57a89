// What vantrel-rec makes of a recording: one readable row per record (J2534
// calls and replies by name, status names, messages with their OBD/UDS
// service names, battery readings, notes and gate decisions) and the
// session's timeline (every call's round trip, battery readings, gate
// decisions), written as text or as one self-contained HTML page.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "j2534rpc/rpc.h"
#include "record/reader.h"

namespace vantrel::rectool {

// "PassThruWriteMsgs" for 0x06 and its reply 0x86, "received messages" for
// 0xC0, "battery" for 0xC1, "frame 0x%02x" otherwise.
std::string FrameName(uint32_t type);
// "ISO15765", or "protocol 0x%x".
std::string ProtocolName(uint32_t id);
// "READ_VBATT", or "ioctl 0x%x".
std::string IoctlName(uint32_t id);
// "ERR_TIMEOUT", or "status 0x%02x".
std::string StatusName(uint32_t code);
// The OBD mode or UDS service of a diagnostic payload (request, positive
// or negative response), with the programming step it belongs to; empty
// when the first byte names none.
std::string ServiceName(std::span<const uint8_t> payload);
// One message: protocol, address, data, and its service when it has one.
std::string DescribeMsg(const j2534rpc::Msg& m);

// One row of the trace.
struct Row {
  int64_t t = 0;
  std::string from;
  std::string kind;  // "call", "reply", "messages", "battery", "note", "gate", "refusal", "problem"
  std::string text;
  std::vector<std::string> details;  // further lines (messages, gate checks)
  bool failed = false;               // a reply with a status other than 0, a refused write
};

struct CallPoint {
  int64_t t = 0;    // when the request was recorded
  int64_t rtt = 0;  // milliseconds to its reply
  std::string name;
  uint32_t status = 0;
};
struct VoltPoint {
  int64_t t = 0;
  double volts = 0;
};
struct GatePoint {
  int64_t t = 0;
  bool allowed = false;
  std::string step;
  std::string reason;
};

// Turns records into rows, in order, and gathers the timeline. Replies are
// matched to their requests by frame type and request id (a later request
// with the same type and id replaces an unanswered earlier one).
class Tracer {
 public:
  Row Add(const record::Line& line);
  // A line the reader skipped, or how the recording ended.
  Row Problem(std::string text, int64_t t);

  const std::vector<CallPoint>& Calls() const { return calls_; }
  const std::vector<VoltPoint>& Volts() const { return volts_; }
  const std::vector<GatePoint>& Gates() const { return gates_; }
  int64_t LastT() const { return lastT_; }

 private:
  struct Pending {
    int64_t t = 0;
    uint32_t ioctl = 0;  // the ioctl ID of an ioctl call
  };
  Row frame(const record::Line& line);
  std::map<std::pair<uint32_t, uint32_t>, Pending> pending_;
  std::vector<CallPoint> calls_;
  std::vector<VoltPoint> volts_;
  std::vector<GatePoint> gates_;
  int64_t lastT_ = 0;
};

// "  12.345  tecnico  text", then the details indented.
void WriteText(std::ostream& out, const Row& row);

// The whole page: header, timeline plot, trace table. Rows past maxRows are
// counted but not listed.
struct Page {
  std::string title;
  std::vector<Row> rows;
  size_t rowsLeftOut = 0;
  std::string ending;  // how the recording ended; empty when whole
};
void WriteHTML(std::ostream& out, const Page& page, const Tracer& tracer);

}  // namespace vantrel::rectool
