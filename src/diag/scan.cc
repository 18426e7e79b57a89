/*
 * Scans a car over CAN for its VIN, modules and trouble codes, and converts the result to and from
 * JSON. Scan wraps the caller's bus in yielding and tries 11-bit, then 29-bit identifiers. For
 * each setting a tp runs readVIN, discover and readAllDTCs in that order, since the codes are
 * asked of the modules discovered. These steps share Exchange, which sends one request and gathers
 * answers until a deadline on the bus clock. Giving way surfaces as an ordinary error, so
 * gaveWay() has to be checked to tell it from a real failure.
 */
#include "diag/scan.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "vci/isotp.h"

namespace vantrel::diag {

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr int kBaud = 500000;
constexpr std::uint32_t kFunctional11 = 0x7DF;
constexpr std::uint32_t kFunctional29 = 0x18DB33F1;
constexpr vci::Duration kRecvSlice = 50ms;
// How long a response-pending answer keeps an exchange open after its
// request.
constexpr vci::Duration kPendingWindow = 1200ms;

// Asked one by one after the functional request. The low bytes all differ, which keeps the entries
// distinct when discover builds 29-bit identifiers from that byte alone.
constexpr std::uint32_t kProbes[] = {0x7E0, 0x7E1, 0x7E2, 0x7E3, 0x7E4, 0x700, 0x706, 0x710, 0x713,
                                     0x714, 0x716, 0x718, 0x720, 0x724, 0x726, 0x727, 0x730, 0x733,
                                     0x737, 0x740, 0x744, 0x750, 0x760, 0x765, 0x7D0, 0x241};

const char kNoResponse[] =
    "no response from the vehicle (check the VCI connection and that the ignition is on)";

std::string hex(std::uint32_t v) { return fmt::format("{:X}", v); }

// Undoes hex() for addresses stored as text: "7E0" gives 7, then 7*16+14 = 126, then 126*16+0 =
// 0x7E0. Stops at the first character that is not a hex digit; empty text gives 0.
std::uint32_t unhex(const std::string& s) {
  std::uint32_t v = 0;
  for (char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0) break;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

const base::Error errGaveWay = base::Error::Sentinel("diag: the scan gave the bus up");

// The scan's bus: asks before every request whether the scan must give
// way, and once it must, refuses every request from then on, so that
// nothing more reaches the device.
class yielding final : public vci::Bus {
 public:
  yielding(vci::Bus& bus, const std::function<bool()>& giveWay) : bus_(bus), giveWay_(giveWay) {}

  // Reports the latch without calling giveWay, so a new wish to stop shows only after the next
  // request.
  bool gaveWay() const { return gave_; }

  void Close() override { bus_.Close(); }
  base::Status Connect(bool ext, int baud) override {
    if (auto st = ask(); !st) return st;
    return bus_.Connect(ext, baud);
  }
  base::Status Disconnect() override {
    if (auto st = ask(); !st) return st;
    return bus_.Disconnect();
  }
  base::Status Flush() override {
    if (auto st = ask(); !st) return st;
    return bus_.Flush();
  }
  // Reading the clock asks nothing of the device.
  vci::Time Now() override { return bus_.Now(); }
  base::Result<std::optional<vci::Frame>> Recv(vci::Duration timeout) override {
    if (auto st = ask(); !st) return base::Fail(st.error());
    return bus_.Recv(timeout);
  }
  base::Status Send(const vci::Frame& frame) override {
    if (auto st = ask(); !st) return st;
    return bus_.Send(frame);
  }
  base::Result<double> Volts() override {
    if (auto st = ask(); !st) return base::Fail(st.error());
    return bus_.Volts();
  }

 private:
  base::Status ask() {
    // An empty function means never giving way and must not be called. Once gave_ is set the
    // function is not asked again, so a later "no" cannot reopen the bus.
    if (!gave_ && giveWay_ && giveWay_()) gave_ = true;
    if (gave_) return base::Fail(errGaveWay);
    return {};
  }

  vci::Bus& bus_;
  // Held by reference: the function must outlive this object.
  const std::function<bool()>& giveWay_;
  bool gave_ = false;
};

// The exchange context: the bus and the identifier width of the scan. When
// the bus gave way, readVIN fails, discover returns the modules found so
// far and readAllDTCs the codes read so far.
struct tp {
  yielding& bus;
  bool ext;

  std::uint32_t functional() const { return ext ? kFunctional29 : kFunctional11; }

  // Takes the first matching answer in ascending identifier order, as Answers is a map. No match
  // is an empty string, not an error; Scan relies on that to try the other setting.
  base::Result<std::string> readVIN() {
    auto answers = Exchange(bus, ext, functional(), Bytes{0x09, 0x02}, 700ms, true);
    if (!answers) return base::Fail(answers.error());
    for (const auto& [id, a] : *answers) {
      // 49 02, the number of data items, then the VIN.
      if (a.size() > 3 && a[0] == 0x49 && a[1] == 0x02) {
        return CleanVIN(base::ByteSpan(a).subspan(3));
      }
    }
    return std::string();
  }

  base::Result<std::vector<Module>> discover() {
    std::vector<Module> mods;
    auto answers = Exchange(bus, ext, functional(), Bytes{0x01, 0x00}, 400ms, true);
    // A refusal is an error too, so it is tested first and turned into a successful, partial
    // result.
    if (!answers && bus.gaveWay()) return mods;
    if (!answers) return base::Fail(answers.error());
    for (const auto& [a, _] : *answers) {
      std::uint32_t r = RequestAddrFor(a, ext);
      mods.push_back(Module{hex(r), hex(a), NameFor(r)});
    }
    for (std::uint32_t probe : kProbes) {
      // For 0x7E0 in 29-bit form: 0xE0 * 256 = 0xE000, giving 0x18DAE0F1.
      std::uint32_t id = ext ? 0x18DA00F1 + (probe & 0xFF) * 256 : probe;
      std::string addr = hex(id);
      // Modules that answered the functional request are already listed and must not appear twice.
      if (std::any_of(mods.begin(), mods.end(), [&](const Module& m) { return m.Addr == addr; })) {
        continue;
      }
      auto got = Exchange(bus, ext, id, Bytes{0x19, 0x02, 0xFF}, 150ms, false);
      if (!got && bus.gaveWay()) break;
      if (!got) return base::Fail(got.error());
      // Any answer counts, a negative response too.
      if (!got->empty()) mods.push_back(Module{addr, hex(got->begin()->first), NameFor(id)});
    }
    // Orders by address text, so "241" comes before "716" and "7E0". A list cut short by giving
    // way is sorted as well.
    std::stable_sort(mods.begin(), mods.end(),
                     [](const Module& a, const Module& b) { return a.Addr < b.Addr; });
    return mods;
  }

  // Errors are dropped here: a failed exchange contributes nothing.
  std::vector<DTC> readAllDTCs(const std::vector<Module>& mods) {
    std::vector<DTC> out;
    auto add = [&](std::vector<DTC> more) { out.insert(out.end(), more.begin(), more.end()); };
    // Codes are credited to the request address worked out from the answer, whether or not that
    // module is in mods.
    if (auto obd = Exchange(bus, ext, functional(), Bytes{0x03}, 500ms, true)) {
      for (const auto& [a, answer] : *obd) add(DecodeOBDDTCs(hex(RequestAddrFor(a, ext)), answer, "stored"));
    }
    for (const auto& m : mods) {
      if (bus.gaveWay()) break;
      auto uds = Exchange(bus, ext, unhex(m.Addr), Bytes{0x19, 0x02, 0xFF}, 500ms, false);
      if (!uds) continue;
      for (const auto& [a, answer] : *uds) add(DecodeUDSDTCs(m.Addr, answer));
    }
    return out;
  }
};

// Continue to send, no block limit, no separation time.
base::Status sendFlowControl(vci::Bus& bus, const vci::Frame& answered, std::uint32_t requestID,
                             bool functional, bool ext) {
  // A functional request went to everyone, but flow control must reach only the module that is
  // sending: an answer from 7E8 is continued through 7E0.
  std::uint32_t to = functional ? RequestAddrFor(answered.ID, ext) : requestID;
  return bus.Send(vci::Frame{to, answered.Ext, vci::isotp::FlowControl()});
}

}  // namespace

base::Result<Answers> Exchange(vci::Bus& bus, bool ext, std::uint32_t id, base::ByteSpan request,
                               vci::Duration timeout, bool functional) {
  (void)bus.Flush();
  auto frame = vci::isotp::Segment(request.first(std::min<size_t>(request.size(), 7))).front();
  // The result of Flush is dropped above, yet a refusal there is not lost: yielding latches it, so
  // this Send fails too.
  if (auto st = bus.Send(vci::Frame{id, ext, std::move(frame)}); !st) return base::Fail(st.error());

  Answers answers;
  vci::isotp::Reassembly partial;
  vci::Time t0 = bus.Now();
  vci::Time deadline = t0 + timeout;
  for (vci::Time now = t0; now < deadline; now = bus.Now()) {
    // Short slices let a yielding bus ask again while the car is silent.
    auto r = bus.Recv(std::min(deadline - now, kRecvSlice));
    if (!r) return base::Fail(r.error());
    if (!*r || (*r)->Data.empty()) continue;
    const vci::Frame& f = **r;
    // Only a single frame can be a response-pending answer; a reassembled message with the same
    // bytes is kept as data.
    bool single = vci::isotp::KindOf(f.Data) == vci::isotp::kSingle;
    auto step = partial.Take(f.ID, f.Data);
    if (step.started) {
      // The sender of a segmented answer waits for this before it continues. If it cannot be sent,
      // the answers gathered so far are dropped with the error.
      if (auto st = sendFlowControl(bus, f, id, functional, ext); !st) return base::Fail(st.error());
    }
    if (!step.message) continue;
    const Bytes& p = *step.message;
    if (single && p.size() > 2 && p[0] == 0x7F && p[2] == 0x78) {
      // Response pending: the answer comes later.
      deadline = std::max(deadline, t0 + kPendingWindow);
      continue;
    }
    // A later answer from the same identifier replaces the earlier one.
    answers[f.ID] = std::move(*step.message);
  }
  return answers;
}

// The names belong to 11-bit identifiers; a 29-bit one falls to the default, such as "module
// 18DAE0F1".
std::string NameFor(std::uint32_t request) {
  switch (request) {
    case 0x7E0:
      return "PCM (powertrain)";
    case 0x7E1:
      return "TCM (transmission)";
    case 0x7E2:
      return "powertrain 3";
    case 0x726:
      return "BCM (body)";
    case 0x720:
      return "IPC (cluster)";
    case 0x760:
      return "ABS";
    case 0x716:
      return "RCM (restraint)";
    case 0x730:
      return "HVAC";
    default:
      return fmt::format("module {:X}", request);
  }
}

// Turns 7E8 into 7E0, or 18DAF1E0 into 18DAE0F1. Discover does not use it for probed modules,
// which keep the address they were asked on: 241 may answer on 641.
std::uint32_t RequestAddrFor(std::uint32_t answer, bool ext) {
  if (!ext) return answer - 8;
  // Normal fixed addressing: swap the target and source bytes.
  return (answer & 0x1FFF0000) | ((answer & 0xFF) << 8) | ((answer >> 8) & 0xFF);
}

// The top two bits pick the letter, the next two the first digit. For 93 42: 0x93 >> 6 = 2 is B, 9
// & 3 = 1, then 3 and 42, giving B1342.
std::string DecodeDTC2(std::uint8_t b0, std::uint8_t b1) {
  static constexpr char kLetters[] = "PCBU";
  return fmt::format("{}{}{:X}{:02X}", kLetters[b0 >> 6], (b0 >> 4) & 3, b0 & 0x0F, b1);
}

std::vector<DTC> DecodeOBDDTCs(const std::string& module, base::ByteSpan a, const std::string& kind) {
  std::vector<DTC> out;
  if (a.empty() || a[0] != 0x43) return out;
  // Some modules put a count after the 43, some do not.
  size_t from = (a.size() >= 2 && a.size() == 2 + 2 * size_t{a[1]}) ? 2 : 1;
  // Stops before an odd last byte, which is half a code.
  for (size_t i = from; i + 1 < a.size(); i += 2) {
    if (a[i] == 0 && a[i + 1] == 0) continue;
    out.push_back(DTC{module, DecodeDTC2(a[i], a[i + 1]), 0, kind});
  }
  return out;
}

std::vector<DTC> DecodeUDSDTCs(const std::string& module, base::ByteSpan a) {
  std::vector<DTC> out;
  if (a.size() <= 2 || a[0] != 0x59 || a[1] != 0x02) return out;
  // Records of four bytes follow the 3-byte header: 93 42 11 2F becomes B1342-11 with status 0x2F.
  // An incomplete last record is ignored.
  for (size_t i = 3; i + 4 <= a.size(); i += 4) {
    out.push_back(
        DTC{module, fmt::format("{}-{:02X}", DecodeDTC2(a[i], a[i + 1]), a[i + 2]), a[i + 3], "uds"});
  }
  return out;
}

// Drops unprintable bytes wherever they stand, then trims spaces at both ends only. Nothing but
// spaces, or nothing at all, gives an empty string.
std::string CleanVIN(base::ByteSpan b) {
  std::string s;
  for (auto c : b) {
    if (c >= 0x20 && c <= 0x7E) s.push_back(static_cast<char>(c));
  }
  auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

base::Result<ScanResult> Scan(vci::Bus& bus) { return Scan(bus, {}); }

base::Result<ScanResult> Scan(vci::Bus& raw, const std::function<bool()>& giveWay) {
  yielding bus(raw, giveWay);
  // What was read when the bus was given up.
  auto cut = [](ScanResult r) {
    r.Interrupted = true;
    return r;
  };
  for (bool ext : {false, true}) {
    if (auto st = bus.Connect(ext, kBaud); !st) {
      if (bus.gaveWay()) return cut({});
      // A lost device would fail on the other setting too; other connect failures just move on to
      // it.
      if (base::Is(st.error(), vci::ErrVCIGone)) return base::Fail(st.error());
      continue;
    }
    tp t{bus, ext};
    auto vin = t.readVIN();
    if (!vin) {
      // No Disconnect here, since the wrapper would refuse it.
      if (bus.gaveWay()) return cut({});
      (void)bus.Disconnect();
      return base::Fail(vin.error());
    }
    auto mods = t.discover();
    // Giving way does not land here, because discover reports it as success; it is caught below,
    // before any codes are asked.
    if (!mods) {
      (void)bus.Disconnect();
      return base::Fail(mods.error());
    }
    ScanResult r;
    r.VIN = std::move(*vin);
    if (bus.gaveWay()) {
      r.Modules = std::move(*mods);
      return cut(std::move(r));
    }
    // Either one shows that this setting reaches the car. Otherwise disconnect and try the next.
    if (!r.VIN.empty() || !mods->empty()) {
      // Must come before mods is moved into the result.
      r.DTCs = t.readAllDTCs(*mods);
      r.Modules = std::move(*mods);
      if (bus.gaveWay()) return cut(std::move(r));
      // A failed reading becomes 0 and does not fail the scan. A refusal looks the same, hence the
      // check after it.
      r.Volts = bus.Volts().value_or(0);
      if (bus.gaveWay()) return cut(std::move(r));
      return r;
    }
    (void)bus.Disconnect();
  }
  return base::Fail(base::Error(kNoResponse));
}

std::string ToJSON(const ScanResult& r) {
  nlohmann::ordered_json j;
  j["vin"] = r.VIN;
  j["volts"] = r.Volts;
  // Set explicitly so that an empty list is written as [] and not null.
  j["modules"] = nlohmann::ordered_json::array();
  for (const auto& m : r.Modules) {
    j["modules"].push_back({{"addr", m.Addr}, {"answer", m.Answer}, {"name", m.Name}});
  }
  j["dtcs"] = nlohmann::ordered_json::array();
  for (const auto& d : r.DTCs) {
    nlohmann::ordered_json o;
    o["module"] = d.Module;
    o["code"] = d.Code;
    if (d.Status != 0) o["status"] = d.Status;
    o["kind"] = d.Kind;
    j["dtcs"].push_back(std::move(o));
  }
  if (r.Interrupted) j["interrupted"] = true;
  if (!r.Error.empty()) j["error"] = r.Error;
  // Replace bad UTF-8 rather than throw: the texts come from the car.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Fails only on malformed JSON or a root that is not an object; missing fields and fields of the
// wrong type keep their defaults.
base::Result<ScanResult> ParseScanResult(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return base::Failf("diag: scan result is not a JSON object");
    auto str = [](const nlohmann::json& o, const char* k) {
      auto it = o.find(k);
      return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    ScanResult r;
    r.VIN = str(j, "vin");
    r.Error = str(j, "error");
    if (auto it = j.find("interrupted"); it != j.end() && it->is_boolean()) r.Interrupted = it->get<bool>();
    if (auto it = j.find("volts"); it != j.end() && it->is_number()) r.Volts = it->get<double>();
    if (auto it = j.find("modules"); it != j.end() && it->is_array()) {
      for (const auto& m : *it) {
        if (m.is_object()) r.Modules.push_back(Module{str(m, "addr"), str(m, "answer"), str(m, "name")});
      }
    }
    if (auto it = j.find("dtcs"); it != j.end() && it->is_array()) {
      for (const auto& d : *it) {
        if (!d.is_object()) continue;
        DTC dtc{str(d, "module"), str(d, "code"), 0, str(d, "kind")};
        // The range is checked before narrowing, as 0x12F would otherwise turn into 0x2F. A status
        // that does not fit stays 0 and the code is still kept.
        if (auto s = d.find("status");
            s != d.end() && s->is_number_unsigned() && s->get<std::uint64_t>() <= 0xFF) {
          dtc.Status = static_cast<std::uint8_t>(s->get<std::uint64_t>());
        }
        r.DTCs.push_back(std::move(dtc));
      }
    }
    return r;
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("diag: bad scan result: {}", e.what());
  }
}

}  // namespace vantrel::diag
