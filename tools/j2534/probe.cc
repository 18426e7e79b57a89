/*
 * Drives a J2534 library through one fixed session and reports what happened. Probe binds the
 * library, session makes the calls in order, and call records their results in the Report, which
 * ToJSON, ToText and ExitCode then only read. Failures go through fail, which keeps the first
 * message, so later steps can go on and still close what was opened. failCall describes the last
 * recorded call, so it must come directly after the call it reports.
 */
#include "probe.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

// The constants come from j2534rpc/j2534_defs.h.
#define VANTREL_J2534_NO_CONSTANTS
#include "j2534rpc/j2534_defs.h"
#include "vantrel_j2534.h"
#include "vci/driver.h"

namespace vantrel::j2534tool {

namespace {

namespace j = ::vantrel::j2534;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// What the probe says when a library cannot be bound.
std::string bindError(const base::Error& e) {
  const auto* f = base::DetailOf<vci::loadFailure>(e);
  if (f == nullptr) return e.Text();
  switch (f->kind) {
    case vci::loadFailure::kWrongWidth:
      return fmt::format(
          "{} is built for the other processor width: a 32-bit library needs the 32-bit "
          "vantrel-j2534, a 64-bit one the 64-bit vantrel-j2534",
          f->path);
    case vci::loadFailure::kNoFunction:
      return fmt::format("{} has no {}: it isn't a J2534 04.04 library", f->path, f->why);
    case vci::loadFailure::kDidntLoad:
      break;
  }
  return fmt::format("{} didn't load: {}", f->path, f->why);
}

// The optional functions the library does not export, in the API's order.
std::vector<std::string> missingOf(const vci::driver& d) {
  std::vector<std::string> out;
  auto note = [&](const void* fn, const char* name) {
    if (fn == nullptr) out.emplace_back(name);
  };
  note(reinterpret_cast<const void*>(d.PassThruStartPeriodicMsg), "PassThruStartPeriodicMsg");
  note(reinterpret_cast<const void*>(d.PassThruStopPeriodicMsg), "PassThruStopPeriodicMsg");
  note(reinterpret_cast<const void*>(d.PassThruStopMsgFilter), "PassThruStopMsgFilter");
  note(reinterpret_cast<const void*>(d.PassThruSetProgrammingVoltage), "PassThruSetProgrammingVoltage");
  note(reinterpret_cast<const void*>(d.PassThruReadVersion), "PassThruReadVersion");
  return out;
}

// A status the API doesn't define is shown as unsigned hex: 42 gives "error 0x2A", and -1 gives
// "error 0xFFFFFFFF".
std::string statusName(std::int32_t st) {
  const char* n = j::StatusName(static_cast<std::uint32_t>(st));
  return n ? n : fmt::format("error 0x{:X}", static_cast<std::uint32_t>(st));
}

// A text the library wrote into a buffer of ours: up to the first zero
// byte (the buffer's last byte is forced to zero), without surrounding
// white space.
template <size_t N>
std::string text(char (&buf)[N]) {
  buf[N - 1] = 0;
  std::string s(buf, strnlen(buf, N));
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

std::string hexBytes(const Bytes& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{}{:02X}", s.empty() ? "" : " ", c);
  return s;
}

// Builds an ISO15765 message. `data` starts with the four identifier bytes, high byte first;
// anything beyond J2534_MAX_DATA is cut off so that the copy stays inside m.Data.
PASSTHRU_MSG message(const Bytes& data, std::uint32_t txFlags) {
  PASSTHRU_MSG m{};
  m.ProtocolID = j::ISO15765;
  m.TxFlags = txFlags;
  m.DataSize = static_cast<std::uint32_t>(std::min<size_t>(data.size(), J2534_MAX_DATA));
  std::memcpy(m.Data, data.data(), m.DataSize);
  return m;
}

struct answer {
  std::uint32_t from = 0;  // the CAN identifier it came on
  Bytes payload;           // after the identifier
};

// Keeps references only, so the driver, the report and the options must outlive it.
class session {
 public:
  session(const vci::driver& a, Report& r, const ProbeOptions& o) : a_(a), r_(r), o_(o) {}

  void run() {
    std::uint32_t dev = 0;
    if (call("PassThruOpen", "", a_.PassThruOpen(nullptr, &dev)) != 0) {
      const Call& c = r_.Calls.back();
      fail(fmt::format("PassThruOpen refused: {} {}{}{}", c.Status, c.StatusName,
                       c.LastError.empty() ? "" : ": ", c.LastError));
      return;
    }
    // An optional function, so the pointer may be null. A failure here or in the battery read
    // below is recorded in Calls but doesn't set Error.
    if (a_.PassThruReadVersion != nullptr) {
      // Room beyond the API's 80 bytes, for a library that writes more.
      char fw[256] = {}, dll[256] = {}, apiV[256] = {};
      if (call("PassThruReadVersion", "", a_.PassThruReadVersion(dev, fw, dll, apiV)) == 0) {
        r_.Versions = j2534rpc::Versions{text(fw), text(dll), text(apiV)};
      }
    }
    std::uint32_t mv = 0;
    if (call("PassThruIoctl", "READ_VBATT", a_.PassThruIoctl(dev, j::READ_VBATT, nullptr, &mv)) == 0) {
      // The library gives millivolts: 12400 becomes 12.4.
      r_.Volts = mv / 1000.0;
    }
    std::uint32_t ch = 0;
    // Without a channel there is nothing to disconnect, but the device is open by now and is
    // closed either way.
    if (call("PassThruConnect", "ISO15765 500000", a_.PassThruConnect(dev, j::ISO15765, 0, 500000, &ch)) !=
        0) {
      failCall("PassThruConnect");
    } else {
      onChannel(ch);
      if (call("PassThruDisconnect", "", a_.PassThruDisconnect(ch)) != 0) failCall("PassThruDisconnect");
    }
    if (call("PassThruClose", "", a_.PassThruClose(dev)) != 0) failCall("PassThruClose");
  }

 private:
  void onChannel(std::uint32_t ch) {
    // Every mask bit is set, so only messages from exactly 7E8 match. Flow control goes out to
    // 7E0; without it the car would not send the rest of an answer that needs several frames, such
    // as the VIN.
    auto mask = message({0xFF, 0xFF, 0xFF, 0xFF}, j::ISO15765_FRAME_PAD);
    auto pattern = message({0x00, 0x00, 0x07, 0xE8}, j::ISO15765_FRAME_PAD);
    auto flow = message({0x00, 0x00, 0x07, 0xE0}, j::ISO15765_FRAME_PAD);
    std::uint32_t filter = 0;
    if (call("PassThruStartMsgFilter", "FLOW_CONTROL_FILTER 7E0/7E8",
             a_.PassThruStartMsgFilter(ch, j::FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filter)) != 0) {
      failCall("PassThruStartMsgFilter");
      return;
    }
    if (auto vin = ask(ch, {0x09, 0x02}, "the VIN (09 02)")) {
      // 49 02, the number of data items, then the characters.
      if (vin->payload.size() > 3) r_.VIN = diag::CleanVIN(base::ByteSpan(vin->payload).subspan(3));
      if (r_.VIN.empty()) fail("the answer to 09 02 holds no VIN");
    }
    if (auto codes = ask(ch, {0x03}, "the stored codes (03)")) {
      // The report names a module by its request address, not the one it answered from: 7E8 is
      // listed as 7E0.
      std::string module = fmt::format("{:X}", diag::RequestAddrFor(codes->from, false));
      r_.DTCs = diag::DecodeOBDDTCs(module, codes->payload, "stored");
    }
  }

  // Sends `req` on the functional identifier and reads until the engine
  // answers it (a positive answer, or a negative one other than "response
  // pending"), or the time for an answer has run out. Reads that find
  // nothing (ERR_TIMEOUT or ERR_BUFFER_EMPTY) are simply read again.
  std::optional<answer> ask(std::uint32_t ch, const Bytes& req, const char* what) {
    Bytes data = {0x00, 0x00, 0x07, 0xDF};
    data.insert(data.end(), req.begin(), req.end());
    auto out = message(data, j::ISO15765_FRAME_PAD);
    std::uint32_t n = 1;
    auto start = Clock::now();
    if (call("PassThruWriteMsgs", hexBytes(req), a_.PassThruWriteMsgs(ch, &out, &n, 1000),
             std::min<std::uint32_t>(n, 1)) != 0) {
      failCall("PassThruWriteMsgs");
      return std::nullopt;
    }
    auto deadline = start + o_.Answer;
    // A positive answer carries the request's service plus 0x40: 0x49 for 09, 0x43 for 03.
    std::uint8_t positive = static_cast<std::uint8_t>(req[0] + 0x40);
    while (Clock::now() < deadline) {
      PASSTHRU_MSG in[1] = {};
      std::uint32_t got = 1;
      std::int32_t st = a_.PassThruReadMsgs(ch, in, &got, o_.ReadTimeout);
      got = std::min<std::uint32_t>(got, 1);  // never trust a count beyond the array
      // Recorded only after got is cut to the array's size, so Msgs is 0 or 1 here.
      call("PassThruReadMsgs", "", st, static_cast<int>(got));
      // The two "nothing there" statuses don't end the wait by themselves; got decides, so a
      // message delivered along with one of them is still examined.
      if (st != 0 && st != static_cast<std::int32_t>(j::ERR_TIMEOUT) &&
          st != static_cast<std::int32_t>(j::ERR_BUFFER_EMPTY)) {
        failCall("PassThruReadMsgs");
        return std::nullopt;
      }
      if (got == 0) continue;
      const PASSTHRU_MSG& m = in[0];
      // Echoes of our own request and first-frame indications carry no answer.
      if ((m.RxStatus & (j::TX_MSG_TYPE | j::START_OF_MESSAGE)) != 0) continue;
      std::uint32_t size = std::min<std::uint32_t>(m.DataSize, J2534_MAX_DATA);
      // Four identifier bytes and at least one of payload, which p[0] below relies on.
      if (size < 5) continue;
      answer a;
      // Put together high byte first and cut to 29 bits, the longest CAN identifier: 00 00 07 E8
      // gives 0x7E8.
      a.from = (std::uint32_t{m.Data[0]} << 24 | std::uint32_t{m.Data[1]} << 16 |
                std::uint32_t{m.Data[2]} << 8 | m.Data[3]) &
               0x1FFFFFFF;
      a.payload.assign(m.Data + 4, m.Data + size);
      const Bytes& p = a.payload;
      // A second request byte must come back too: 09 02 accepts 49 02 but not 49 04, while 03
      // accepts any answer starting with 43. A message that matches neither this test nor the next
      // is dropped and reading goes on.
      if (p[0] == positive && (req.size() < 2 || (p.size() >= 2 && p[1] == req[1]))) return a;
      // A negative answer is 7F, the refused service, then the reason, so 7F 03 78 belongs to
      // request 03 and asks for more time.
      if (p[0] == 0x7F && p.size() >= 3 && p[1] == req[0]) {
        if (p[2] == 0x78) {
          // Counted from start, not from this message, so repeated pendings can't stretch the wait
          // past start + Pending. The max keeps a Pending shorter than Answer from cutting the
          // wait short.
          deadline = std::max(deadline, start + o_.Pending);
          continue;
        }
        fail(fmt::format("the car refused {}: negative response 0x{:02X}", what, p[2]));
        return std::nullopt;
      }
    }
    // Gives the time that really passed, which can exceed the limit because the deadline is
    // checked only between reads.
    fail(fmt::format("no answer to {} within {} ms", what,
                     std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    return std::nullopt;
  }

  // Records a call that has already been made and hands back its status, so callers can test it in
  // place. After a non-zero status it asks for the library's text at once, before another call can
  // replace it. If that fails, LastError stays empty; the PassThruGetLastError call itself is not
  // recorded.
  std::int32_t call(const char* fn, std::string detail, std::int32_t st, int msgs = -1) {
    Call c{fn, std::move(detail), msgs, st, statusName(st), ""};
    if (st != 0) {
      char buf[256] = {};
      if (a_.PassThruGetLastError(buf) == 0) c.LastError = text(buf);
    }
    r_.Calls.push_back(std::move(c));
    return st;
  }

  void failCall(const char* fn) {
    const Call& c = r_.Calls.back();
    fail(fmt::format("{} failed: {} {}{}{}", fn, c.Status, c.StatusName, c.LastError.empty() ? "" : ": ",
                     c.LastError));
  }

  void fail(std::string why) {
    if (r_.Error.empty()) r_.Error = std::move(why);
  }

  const vci::driver& a_;
  Report& r_;
  const ProbeOptions& o_;
};

}  // namespace

Report Probe(const std::string& path, const ProbeOptions& opt) {
  Report r;
  r.Library = path;
  auto d = vci::bindDriver(path);
  if (!d) {
    r.Error = bindError(d.error());
    return r;
  }
  r.Missing = missingOf(*d);
  r.Bound = true;
  session(*d, r, opt).run();
  // Keeps the rule that a report without a VIN carries an Error.
  if (r.VIN.empty() && r.Error.empty()) r.Error = "no VIN read";
  return r;
}

std::string ToJSON(const Report& r) {
  using json = nlohmann::ordered_json;
  json o;
  o["library"] = r.Library;
  if (r.Versions) {
    o["versions"] = {{"firmware", r.Versions->Firmware}, {"dll", r.Versions->DLL}, {"api", r.Versions->API}};
  } else {
    o["versions"] = nullptr;
  }
  o["volts"] = r.Volts ? json(*r.Volts) : json(nullptr);
  o["vin"] = r.VIN.empty() ? json(nullptr) : json(r.VIN);
  o["dtcs"] = json::array();
  for (const auto& d : r.DTCs)
    o["dtcs"].push_back({{"module", d.Module}, {"code", d.Code}, {"kind", d.Kind}});
  o["missing"] = r.Missing;
  o["calls"] = json::array();
  for (const auto& c : r.Calls) {
    json e;
    e["fn"] = c.Fn;
    if (!c.Detail.empty()) e["detail"] = c.Detail;
    // A read that found nothing still writes 0; only the -1 of calls that move no messages leaves
    // the key out.
    if (c.Msgs >= 0) e["msgs"] = c.Msgs;
    e["status"] = c.Status;
    e["statusName"] = c.StatusName;
    e["lastError"] = c.LastError;
    o["calls"].push_back(std::move(e));
  }
  if (!r.Error.empty()) o["error"] = r.Error;
  // Texts from a library may hold anything: bytes that are not UTF-8 are
  // replaced rather than failing the output.
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ToText(const Report& r) {
  std::string s = fmt::format("library   {}\n", r.Library);
  for (const auto& c : r.Calls) {
    std::string fn = c.Fn;
    if (!c.Detail.empty()) fn += " " + c.Detail;
    if (c.Msgs >= 0) fn += fmt::format(" ({} msg{})", c.Msgs, c.Msgs == 1 ? "" : "s");
    // The longest call text, the one for the filter, has 50 characters, so a width of 52 keeps the
    // statuses in one column.
    s += fmt::format("  {:<52} {:>3} {}", fn, c.Status, c.StatusName);
    if (!c.LastError.empty()) s += fmt::format(" \"{}\"", c.LastError);
    s += "\n";
  }
  if (!r.Missing.empty()) s += fmt::format("missing   {}\n", fmt::join(r.Missing, ", "));
  if (r.Versions) {
    s += fmt::format("versions  firmware \"{}\", DLL \"{}\", API \"{}\"\n", r.Versions->Firmware,
                     r.Versions->DLL, r.Versions->API);
  }
  if (r.Volts) s += fmt::format("battery   {:.2f} V\n", *r.Volts);
  if (!r.VIN.empty()) s += fmt::format("VIN       {}\n", r.VIN);
  // "none" is printed only for a bound library and a probe without an error. After an error the
  // codes may not have been read at all, so an empty list leaves the line out.
  if (!r.DTCs.empty() || (r.Bound && r.Error.empty())) {
    std::vector<std::string> codes;
    for (const auto& d : r.DTCs) codes.push_back(fmt::format("{} ({})", d.Code, d.Module));
    s += fmt::format("codes     {}\n", codes.empty() ? "none" : fmt::format("{}", fmt::join(codes, ", ")));
  }
  if (!r.Error.empty()) s += fmt::format("error     {}\n", r.Error);
  return s;
}

// Looks at Bound and VIN, not at Error: a probe that read the VIN and then failed on the codes or
// on closing still gives 0.
int ExitCode(const Report& r) {
  if (!r.Bound) return 3;
  return r.VIN.empty() ? 1 : 0;
}

}  // namespace vantrel::j2534tool
