// The J2534 calls of the scripts, each written down as a record.
#include <algorithm>
#include <cstring>
#include <regex>

#include <fmt/format.h>

#include "clock.h"
#include "j2534rpc/j2534_defs.h"
#include "runner.h"

namespace vantrel::transparency {

namespace j = ::vantrel::j2534;

namespace {

// An ID no library hands out in these scripts.
constexpr std::uint32_t kNoSuchID = 0x7FFF0001;
// What output parameters hold before the call, so that one a library wrote
// on failure shows.
constexpr std::uint32_t kUntouched = 0xA5A5A5A5;

std::string hex(const Bytes& b, size_t max = 64) {
  std::string s;
  for (size_t i = 0; i < b.size() && i < max; ++i) s += fmt::format("{}{:02X}", i ? " " : "", b[i]);
  if (b.size() > max) s += fmt::format(" ... ({} bytes)", b.size());
  return s;
}

std::string u32(std::uint32_t v) { return v == kUntouched ? "untouched" : fmt::format("{}", v); }

PASSTHRU_MSG toC(const MsgSpec& m) {
  PASSTHRU_MSG c{};
  c.ProtocolID = m.ProtocolID;
  c.TxFlags = m.TxFlags;
  c.RxStatus = m.RxStatus;
  c.ExtraDataIndex = m.ExtraDataIndex;
  size_t n = std::min<size_t>(m.Data.size(), J2534_MAX_DATA);
  std::memcpy(c.Data, m.Data.data(), n);
  c.DataSize = m.DataSize.value_or(static_cast<std::uint32_t>(m.Data.size()));
  return c;
}

std::string spec(const MsgSpec& m) {
  std::string s = fmt::format("{{proto {} tx {:#x} data [{}]", m.ProtocolID, m.TxFlags, hex(m.Data, 16));
  if (m.DataSize) s += fmt::format(" DataSize {}", *m.DataSize);
  if (m.ExtraDataIndex) s += fmt::format(" extra {}", m.ExtraDataIndex);
  return s + "}";
}

std::string optSpec(const std::optional<MsgSpec>& m) { return m ? spec(*m) : "null"; }

// A message as the API returned it; unwritten slots are not looked at.
MsgRec rec(Ctx& c, const std::string& ch, const PASSTHRU_MSG& m) {
  MsgRec r;
  r.ProtocolID = m.ProtocolID;
  r.RxStatus = m.RxStatus;
  r.TxFlags = m.TxFlags;
  r.Order = c.Order(ch, m.Timestamp);
  r.DataSize = m.DataSize;
  r.ExtraDataIndex = m.ExtraDataIndex;
  r.Data.assign(m.Data, m.Data + std::min<std::uint32_t>(m.DataSize, J2534_MAX_DATA));
  return r;
}

// Elapsed milliseconds by every clock.
struct timer {
  std::vector<double> start = ClockNow();
  std::vector<double> elapsed() const {
    auto now = ClockNow();
    for (size_t i = 0; i < now.size(); ++i) now[i] -= start[i];
    return now;
  }
};

// The window of a call with a Timeout: early when it had to wait the
// Timeout out and any clock saw less, late when the first (finest) clock
// saw more than the Timeout and the margin.
std::string window(const Ctx& c, const std::vector<double>& el, std::uint32_t timeout, bool waited, Rec& r) {
  r.Ms = el[0];
  if (waited) {
    auto names = ClockNames();
    for (size_t i = 0; i < el.size(); ++i) {
      if (el[i] < timeout) r.EarlyBy += std::string(r.EarlyBy.empty() ? "" : ",") + names[i];
    }
    if (!r.EarlyBy.empty()) return "early";
  }
  if (el[0] > timeout + c.Margin()) return "late";
  return "ok";
}

}  // namespace

std::uint32_t Ctx::H(const std::string& name) const {
  if (!name.empty() && name[0] == '#')
    return static_cast<std::uint32_t>(std::stoul(name.substr(1), nullptr, 0));
  auto it = handles_.find(name);
  return it == handles_.end() ? kNoSuchID : it->second;
}

Rec& Ctx::Begin(const std::string& fn, std::string args) {
  Rec r;
  r.Script = script;
  r.Index = static_cast<int>(recs.size());
  r.Fn = fn;
  r.Args = std::move(args);
  r.Closed = closed;
  r.FreshOpen = freshOpen;
  r.AfterPartialWrite = partialWrite;
  recs.push_back(std::move(r));
  return recs.back();
}

void Ctx::End(Rec& r, std::int32_t status, const std::vector<std::string>& handleArgs) {
  r.Status = status;
  // These two carry no text (J2534 keeps the last error text for
  // failures that have one).
  if (status == 0 || status == static_cast<std::int32_t>(j::ERR_BUFFER_EMPTY) ||
      status == static_cast<std::int32_t>(j::ERR_TIMEOUT))
    return;
  freshOpen = false;
  char buf[256] = {};
  std::int32_t st = d.PassThruGetLastError(buf);
  buf[sizeof buf - 1] = 0;
  std::string text = st == 0 ? std::string(buf) : fmt::format("(PassThruGetLastError {})", st);
  // "canal 57 no existe": the number is the handle's, which differs
  // between libraries.
  for (const auto& h : handleArgs) {
    std::uint32_t v = H(h);
    text = std::regex_replace(text, std::regex(fmt::format("\\b{}\\b", v)), "<" + h + ">");
  }
  r.ErrText = text;
  r.ErrClass = text.empty() ? "empty" : "text";
}

void Ctx::Bind(Rec& r, const std::string& out, const std::string& name, std::uint32_t raw) {
  if (r.Status != 0) {
    r.Outs.emplace_back(out, u32(raw));
    return;
  }
  handles_[name] = raw;
  // Numbered per kind: a library may count channels, filters and periodic
  // messages on one counter or on several.
  auto& kind = canon_[out];
  auto [it, fresh] = kind.try_emplace(raw, static_cast<int>(kind.size()) + 1);
  r.Outs.emplace_back(out, fmt::format("${}", it->second));
}

void Ctx::NewSession() {
  canon_.clear();
  lastTs_.clear();
}

std::string Ctx::Order(const std::string& ch, std::uint32_t ts) {
  auto it = lastTs_.find(ch);
  std::string o = it == lastTs_.end() ? "first" : (ts >= it->second ? ">=" : "<");
  lastTs_[ch] = ts;
  return o;
}

// An optional function the library does not export: written down as such.
bool absent(Ctx& c, const void* fn, const std::string& name, const std::string& args) {
  if (fn != nullptr) return false;
  auto& r = c.Begin(name, args);
  r.Status = -1;
  r.ErrClass = "not exported";
  return true;
}

namespace call {

void Open(Ctx& c, const std::string& dev, bool nullID) {
  auto& r = c.Begin("PassThruOpen", nullID ? "null, null" : "null, &id");
  std::uint32_t id = kUntouched;
  std::int32_t st = c.d.PassThruOpen(nullptr, nullID ? nullptr : &id);
  c.End(r, st);
  if (st == 0) {
    c.NewSession();
    c.closed = false;
    c.freshOpen = true;
  }
  if (!nullID) c.Bind(r, "DeviceID", dev, id);
}

void Close(Ctx& c, const std::string& dev) {
  auto& r = c.Begin("PassThruClose", dev);
  std::int32_t st = c.d.PassThruClose(c.H(dev));
  c.End(r, st, {dev});
  c.closed = true;
}

void Connect(Ctx& c, const std::string& dev, const std::string& ch, std::uint32_t proto, std::uint32_t flags,
             std::uint32_t baud, bool nullID) {
  auto& r = c.Begin("PassThruConnect", fmt::format("{}, proto {}, flags {:#x}, {}{}", dev, proto, flags, baud,
                                                   nullID ? ", null" : ""));
  std::uint32_t id = kUntouched;
  std::int32_t st = c.d.PassThruConnect(c.H(dev), proto, flags, baud, nullID ? nullptr : &id);
  c.End(r, st, {dev});
  if (!nullID) c.Bind(r, "ChannelID", ch, id);
  if (st == 0) c.ForgetOrder(ch);
}

void Disconnect(Ctx& c, const std::string& ch) {
  auto& r = c.Begin("PassThruDisconnect", ch);
  c.End(r, c.d.PassThruDisconnect(c.H(ch)), {ch});
}

void Read(Ctx& c, const std::string& ch, std::uint32_t n, std::uint32_t timeout, bool nullMsgs,
          bool nullCount, std::uint32_t* found) {
  auto& r = c.Begin("PassThruReadMsgs",
                    fmt::format("{}, {}{}, timeout {}", ch, nullCount ? "null count " : "", n, timeout) +
                        (nullMsgs ? ", null messages" : ""));
  std::vector<PASSTHRU_MSG> buf(std::max<std::uint32_t>(n, 1));
  std::uint32_t num = n;
  timer t;
  std::int32_t st =
      c.d.PassThruReadMsgs(c.H(ch), nullMsgs ? nullptr : buf.data(), nullCount ? nullptr : &num, timeout);
  auto el = t.elapsed();
  c.End(r, st, {ch});
  if (!nullCount) r.Outs.emplace_back("NumMsgs", u32(num));
  std::uint32_t got = nullCount ? 0 : std::min(num, n);
  for (std::uint32_t i = 0; i < got && !nullMsgs; ++i) r.Msgs.push_back(rec(c, ch, buf[i]));
  c.partialWrite = false;
  bool answered = st == 0 || st == static_cast<std::int32_t>(j::ERR_BUFFER_EMPTY) ||
                  st == static_cast<std::int32_t>(j::ERR_TIMEOUT);
  r.Window = window(c, el, timeout, answered && timeout > 0 && got < n, r);
  if (found) *found = got;
}

namespace {
void write(Ctx& c, Rec& r, const std::string& ch, std::vector<PASSTHRU_MSG>& msgs, std::uint32_t count,
           std::uint32_t timeout, bool nullMsgs, bool nullCount) {
  std::uint32_t num = count;
  timer t;
  std::int32_t st =
      c.d.PassThruWriteMsgs(c.H(ch), nullMsgs ? nullptr : msgs.data(), nullCount ? nullptr : &num, timeout);
  auto el = t.elapsed();
  c.End(r, st, {ch});
  if (!nullCount) r.Outs.emplace_back("NumMsgs", u32(num));
  r.Window = window(c, el, timeout, false, r);
  if (st != 0 && !nullCount && num > 0 && num != kUntouched) c.partialWrite = true;
}
}  // namespace

void Write(Ctx& c, const std::string& ch, const std::vector<MsgSpec>& msgs, std::uint32_t timeout,
           bool nullMsgs, bool nullCount) {
  std::string args = ch + ", [";
  for (size_t i = 0; i < msgs.size(); ++i) args += (i ? ", " : "") + spec(msgs[i]);
  args += fmt::format("], timeout {}", timeout);
  if (nullMsgs) args += ", null messages";
  if (nullCount) args += ", null count";
  auto& r = c.Begin("PassThruWriteMsgs", args);
  std::vector<PASSTHRU_MSG> cs;
  for (const auto& m : msgs) cs.push_back(toC(m));
  if (cs.empty()) cs.emplace_back();
  write(c, r, ch, cs, static_cast<std::uint32_t>(msgs.size()), timeout, nullMsgs, nullCount);
}

void WriteMany(Ctx& c, const std::string& ch, const MsgSpec& m, std::uint32_t count, std::uint32_t timeout) {
  auto& r = c.Begin("PassThruWriteMsgs", fmt::format("{}, {} x {}, timeout {}", ch, count, spec(m), timeout));
  std::vector<PASSTHRU_MSG> cs(count, toC(m));
  write(c, r, ch, cs, count, timeout, false, false);
}

void StartPeriodic(Ctx& c, const std::string& ch, const std::optional<MsgSpec>& m, const std::string& id,
                   std::uint32_t interval, bool nullID) {
  if (absent(c, reinterpret_cast<const void*>(c.d.PassThruStartPeriodicMsg), "PassThruStartPeriodicMsg", ch))
    return;
  auto& r = c.Begin("PassThruStartPeriodicMsg",
                    fmt::format("{}, {}, every {}{}", ch, optSpec(m), interval, nullID ? ", null" : ""));
  PASSTHRU_MSG cm = m ? toC(*m) : PASSTHRU_MSG{};
  std::uint32_t out = kUntouched;
  std::int32_t st =
      c.d.PassThruStartPeriodicMsg(c.H(ch), m ? &cm : nullptr, nullID ? nullptr : &out, interval);
  c.End(r, st, {ch});
  if (!nullID) c.Bind(r, "MsgID", id, out);
}

void StopPeriodic(Ctx& c, const std::string& ch, const std::string& id) {
  if (absent(c, reinterpret_cast<const void*>(c.d.PassThruStopPeriodicMsg), "PassThruStopPeriodicMsg", ch))
    return;
  auto& r = c.Begin("PassThruStopPeriodicMsg", ch + ", " + id);
  c.End(r, c.d.PassThruStopPeriodicMsg(c.H(ch), c.H(id)), {ch, id});
}

void StartFilter(Ctx& c, const std::string& ch, std::uint32_t type, const std::optional<MsgSpec>& mask,
                 const std::optional<MsgSpec>& pattern, const std::optional<MsgSpec>& flow,
                 const std::string& id, bool nullID) {
  auto& r = c.Begin("PassThruStartMsgFilter",
                    fmt::format("{}, type {}, mask {}, pattern {}, flow {}{}", ch, type, optSpec(mask),
                                optSpec(pattern), optSpec(flow), nullID ? ", null" : ""));
  PASSTHRU_MSG cm = mask ? toC(*mask) : PASSTHRU_MSG{};
  PASSTHRU_MSG cp = pattern ? toC(*pattern) : PASSTHRU_MSG{};
  PASSTHRU_MSG cf = flow ? toC(*flow) : PASSTHRU_MSG{};
  std::uint32_t out = kUntouched;
  std::int32_t st = c.d.PassThruStartMsgFilter(c.H(ch), type, mask ? &cm : nullptr, pattern ? &cp : nullptr,
                                               flow ? &cf : nullptr, nullID ? nullptr : &out);
  c.End(r, st, {ch});
  if (!nullID) c.Bind(r, "FilterID", id, out);
}

void StopFilter(Ctx& c, const std::string& ch, const std::string& id) {
  if (absent(c, reinterpret_cast<const void*>(c.d.PassThruStopMsgFilter), "PassThruStopMsgFilter", ch))
    return;
  auto& r = c.Begin("PassThruStopMsgFilter", ch + ", " + id);
  c.End(r, c.d.PassThruStopMsgFilter(c.H(ch), c.H(id)), {ch, id});
}

void SetProgrammingVoltage(Ctx& c, const std::string& dev, std::uint32_t pin, std::uint32_t volts) {
  if (absent(c, reinterpret_cast<const void*>(c.d.PassThruSetProgrammingVoltage),
             "PassThruSetProgrammingVoltage", dev))
    return;
  auto& r = c.Begin("PassThruSetProgrammingVoltage", fmt::format("{}, pin {}, {:#x}", dev, pin, volts));
  c.End(r, c.d.PassThruSetProgrammingVoltage(c.H(dev), pin, volts), {dev});
}

void ReadVersion(Ctx& c, const std::string& dev, int nullWhich) {
  auto& r =
      c.Begin("PassThruReadVersion",
              fmt::format("{}{}", dev, nullWhich ? fmt::format(", null #{}", nullWhich) : std::string()));
  char fw[256], dll[256], api[256];
  std::memset(fw, 'x', sizeof fw);
  std::memset(dll, 'x', sizeof dll);
  std::memset(api, 'x', sizeof api);
  fw[255] = dll[255] = api[255] = 0;
  std::int32_t st = c.d.PassThruReadVersion(c.H(dev), nullWhich == 1 ? nullptr : fw,
                                            nullWhich == 2 ? nullptr : dll, nullWhich == 3 ? nullptr : api);
  c.End(r, st, {dev});
  auto text = [](const char* b) {
    std::string s(b);
    return s.size() == 255 ? std::string("untouched") : s;
  };
  if (nullWhich != 1) r.Outs.emplace_back("FirmwareVersion", text(fw));
  if (nullWhich != 2) r.Outs.emplace_back("DllVersion", text(dll));
  if (nullWhich != 3) r.Outs.emplace_back("ApiVersion", text(api));
}

void GetLastError(Ctx& c, bool null) {
  auto& r = c.Begin("PassThruGetLastError", null ? "null" : "buffer");
  char buf[256] = {};
  r.Status = c.d.PassThruGetLastError(null ? nullptr : buf);
  buf[255] = 0;
  if (!null && r.Status == 0) {
    std::string s(buf);
    r.Outs.emplace_back("class", s.empty() ? "empty" : "text");
    r.Outs.emplace_back("text", s);
  }
}

void Config(Ctx& c, const std::string& ch, std::uint32_t ioctl,
            const std::vector<std::pair<std::uint32_t, std::uint32_t>>& params, bool nullList, bool nullPtr,
            std::optional<std::uint32_t> count) {
  std::string args = fmt::format("{}, {}, [", ch, ioctl == j::GET_CONFIG ? "GET_CONFIG" : "SET_CONFIG");
  for (size_t i = 0; i < params.size(); ++i)
    args += fmt::format("{}{}={}", i ? " " : "", params[i].first, params[i].second);
  args += "]";
  if (nullList) args += ", null list";
  if (nullPtr) args += ", null ConfigPtr";
  if (count) args += fmt::format(", NumOfParams {}", *count);
  auto& r = c.Begin("PassThruIoctl", args);
  std::vector<SCONFIG> cfg;
  for (auto [p, v] : params) cfg.push_back({p, v});
  if (cfg.empty()) cfg.push_back({0, 0});
  SCONFIG_LIST list{count.value_or(static_cast<std::uint32_t>(params.size())),
                    nullPtr ? nullptr : cfg.data()};
  c.End(r, c.d.PassThruIoctl(c.H(ch), ioctl, nullList ? nullptr : &list, nullptr), {ch});
  if (ioctl == j::GET_CONFIG) {
    for (size_t i = 0; i < params.size(); ++i)
      r.Outs.emplace_back(fmt::format("Config[{}]", i), fmt::format("{}={}", cfg[i].Parameter, cfg[i].Value));
  }
}

void Value(Ctx& c, const std::string& id, std::uint32_t ioctl, bool nullOut) {
  auto& r = c.Begin("PassThruIoctl",
                    fmt::format("{}, {}{}", id, ioctl == j::READ_VBATT ? "READ_VBATT" : "READ_PROG_VOLTAGE",
                                nullOut ? ", null output" : ""));
  std::uint32_t v = kUntouched;
  c.End(r, c.d.PassThruIoctl(c.H(id), ioctl, nullptr, nullOut ? nullptr : &v), {id});
  if (!nullOut) r.Outs.emplace_back("Value", u32(v));
}

void FiveBaud(Ctx& c, const std::string& ch, const std::optional<Bytes>& in,
              std::optional<std::uint32_t> room) {
  auto& r =
      c.Begin("PassThruIoctl", fmt::format("{}, FIVE_BAUD_INIT, in {}, room {}", ch, in ? hex(*in) : "null",
                                           room ? fmt::format("{}", *room) : "null"));
  Bytes inB = in.value_or(Bytes{});
  Bytes outB(room.value_or(0) + 1, 0xA5);
  SBYTE_ARRAY ia{static_cast<std::uint32_t>(inB.size()), inB.empty() ? nullptr : inB.data()};
  SBYTE_ARRAY oa{room.value_or(0), outB.data()};
  c.End(r, c.d.PassThruIoctl(c.H(ch), j::FIVE_BAUD_INIT, in ? &ia : nullptr, room ? &oa : nullptr), {ch});
  if (room) {
    r.Outs.emplace_back("NumOfBytes", u32(oa.NumOfBytes));
    r.Outs.emplace_back("Bytes", hex(Bytes(outB.begin(), outB.begin() + std::min(oa.NumOfBytes, *room))));
  }
}

void FastInit(Ctx& c, const std::string& ch, const std::optional<MsgSpec>& in, bool nullOut) {
  auto& r = c.Begin("PassThruIoctl",
                    fmt::format("{}, FAST_INIT, in {}{}", ch, optSpec(in), nullOut ? ", null output" : ""));
  PASSTHRU_MSG ci = in ? toC(*in) : PASSTHRU_MSG{};
  PASSTHRU_MSG co{};
  std::memset(&co, 0xA5, sizeof co);
  std::int32_t st = c.d.PassThruIoctl(c.H(ch), j::FAST_INIT, in ? &ci : nullptr, nullOut ? nullptr : &co);
  c.End(r, st, {ch});
  if (st == 0 && !nullOut) r.Msgs.push_back(rec(c, "fast-init", co));
}

void Plain(Ctx& c, const std::string& ch, std::uint32_t ioctl) {
  auto& r = c.Begin("PassThruIoctl", fmt::format("{}, ioctl {:#x}, null, null", ch, ioctl));
  c.End(r, c.d.PassThruIoctl(c.H(ch), ioctl, nullptr, nullptr), {ch});
}

void Lookup(Ctx& c, const std::string& ch, std::uint32_t ioctl, const std::optional<Bytes>& in,
            std::optional<std::uint32_t> count) {
  auto& r =
      c.Begin("PassThruIoctl", fmt::format("{}, ioctl {:#x}, in {}{}", ch, ioctl, in ? hex(*in) : "null",
                                           count ? fmt::format(", NumOfBytes {}", *count) : ""));
  Bytes b = in.value_or(Bytes{});
  SBYTE_ARRAY a{count.value_or(static_cast<std::uint32_t>(b.size())), b.empty() ? nullptr : b.data()};
  c.End(r, c.d.PassThruIoctl(c.H(ch), ioctl, in ? &a : nullptr, nullptr), {ch});
}

}  // namespace call

}  // namespace vantrel::transparency
