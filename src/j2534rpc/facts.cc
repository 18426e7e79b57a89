#include "j2534rpc/facts.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/bytes.h"

namespace vantrel::j2534rpc {

namespace {

// The application does ISO 15765-2 itself: every message is one CAN frame.
bool canFraming(std::uint32_t p) {
  return p == j2534::CAN || (p >= 0x8000 && p <= 0x8003) || (p >= 0x9100 && p <= 0x91FF);
}

// The device does ISO 15765-2: the data is the whole diagnostic message.
bool isoFraming(std::uint32_t p) {
  return p == j2534::ISO15765 || (p >= 0x8004 && p <= 0x8007) || (p >= 0x9400 && p <= 0x94FF);
}

constexpr std::string_view kEnterProgramming = "entrar a modo de programación";
constexpr std::string_view kWriteData = "escribir datos en el módulo";
constexpr std::string_view kErase = "borrar la memoria del módulo";
constexpr std::string_view kDownload = "descargar un programa al módulo";
constexpr std::string_view kTransfer = "enviar datos al módulo";
constexpr std::string_view kWriteMemory = "escribir en la memoria del módulo";
constexpr std::string_view kGMProgramming = "entrar a modo de programación (GM)";

constexpr std::uint8_t kTransferData = 0x36;

// The text is both the key in parts and the label View shows; nullptr makes Observe drop the
// value.
const char* identificationName(std::uint16_t id) {
  switch (id) {
    case 0xF187:
      return "Número de parte";
    case 0xF188:
      return "Software";
    case 0xF18C:
      return "Serie";
    case 0xF191:
      return "Hardware";
    case 0xF111:
      return "Ensamble";
    case 0xF113:
      return "Ensamble de entrega";
    case 0xF124:
      return "Calibración";
    case 0xF18A:
      return "Proveedor";
    case 0xF195:
      return "Versión de software";
    default:
      return nullptr;
  }
}

constexpr std::uint16_t kVINIdentifier = 0xF190;
constexpr size_t kVINLength = 17;

}  // namespace

std::optional<DiagPayload> Payload(const Msg& m) {
  const auto& d = m.Data;
  // One byte past the identifier is the minimum, which keeps d[4] and the later d.size() - 5 in
  // range.
  if (d.size() <= 4) return std::nullopt;
  DiagPayload out;
  out.Address = base::GetU32(d.data());
  std::span<const std::uint8_t> all(d);
  if (canFraming(m.ProtocolID)) {
    std::uint8_t pci = d[4];
    switch (pci >> 4) {
      case 0: {  // single frame
        size_t len = pci & 0x0F;
        // A length of 5 with only two bytes left is refused; otherwise padding after len bytes is
        // cut off.
        if (len == 0 || d.size() - 5 < len) return std::nullopt;
        out.Bytes = all.subspan(5, len);
        return out;
      }
      case 1:  // first frame: what it carries of the message
        // Two control bytes precede the data, so it starts at 6: 10 14 36 01 AA yields 36 01 AA.
        if (d.size() < 7) return std::nullopt;
        out.Bytes = all.subspan(6);
        return out;
      default:  // consecutive or flow control
        return std::nullopt;
    }
  }
  if (isoFraming(m.ProtocolID)) {
    // Written messages carry the flag in TxFlags and received ones in RxStatus, so one test serves
    // both.
    if (((m.TxFlags | m.RxStatus) & j2534::ISO15765_ADDR_TYPE) == 0) {
      out.Bytes = all.subspan(4);
      return out;
    }
    // Extended addressing: one address byte after the identifier.
    if (d.size() < 6) return std::nullopt;
    out.Bytes = all.subspan(5);
    return out;
  }
  return std::nullopt;
}

std::string_view ProgrammingStep(std::span<const std::uint8_t> p) {
  if (p.empty()) return {};
  switch (p[0]) {
    case 0x10:
      // Masking bit 7 makes 0x82 count as 0x02; 0x85 is compared unmasked, so 0x05 is no step.
      if (p.size() >= 2 && ((p[1] & 0x7F) == 0x02 || p[1] == 0x85)) return kEnterProgramming;
      return {};
    case 0x2E:
    case 0x3B:
      return kWriteData;
    case 0x31:
      if (p.size() >= 4 && (p[1] & 0x7F) == 0x01 && p[2] == 0xFF && p[3] == 0x00) return kErase;
      return {};
    case 0x34:
      return kDownload;
    case kTransferData:
      return kTransfer;
    case 0x3D:
      return kWriteMemory;
    case 0xA5:
      return kGMProgramming;
    default:
      return {};
  }
}

bool StartsProgramming(std::span<const std::uint8_t> p) {
  return !ProgrammingStep(p).empty() && p[0] != kTransferData;
}

StepFound scanProgramming(std::span<const std::uint8_t> data) {
  size_t last = data.size() > 3 ? 7 : 3;
  // The size test ends the loop first for short data: five bytes give offsets 0 to 4.
  for (size_t off = 0; off <= last && off < data.size(); ++off) {
    auto rest = data.subspan(off);
    auto step = ProgrammingStep(rest);
    if (!step.empty()) return StepFound{step, rest[0] != kTransferData};
  }
  return {};
}

namespace {

constexpr size_t kIdentifierBytes = 4;

// The bytes of a CAN frame's data (after the identifier) that could hold a
// service once its ISO 15765-2 protocol control bytes are left out: after
// the PCI of single and consecutive frames, after the two of a first frame,
// none in a flow control frame, which only paces the sender; a frame of no
// ISO 15765-2 kind is taken whole.
std::span<const std::uint8_t> canServiceBytes(std::span<const std::uint8_t> d) {
  if (d.empty()) return d;
  switch (d[0] >> 4) {
    case 0:  // single frame
    case 2:  // consecutive frame
      return d.subspan(1);
    case 1:  // first frame
      return d.subspan(std::min<size_t>(2, d.size()));
    case 3:  // flow control
      return {};
    default:
      return d;
  }
}

}  // namespace

StepFound WriteIsProgramming(const Msg& m) {
  if (auto p = Payload(m)) return StepFound{ProgrammingStep(p->Bytes), StartsProgramming(p->Bytes)};
  std::span<const std::uint8_t> d(m.Data);
  // On CAN and ISO 15765 the data begins with the CAN identifier, whose
  // bytes are an address, never a service (18 DA 34 F1 is not a download).
  // Data too short to hold an identifier is scanned as it is.
  if (d.size() >= kIdentifierBytes && canFraming(m.ProtocolID)) {
    return scanProgramming(canServiceBytes(d.subspan(kIdentifierBytes)));
  }
  // An ISO 15765 message not located carries no service byte after its
  // identifier (and address extension).
  if (d.size() >= kIdentifierBytes && isoFraming(m.ProtocolID)) return {};
  return scanProgramming(d);
}

std::string dtc2(std::uint8_t a, std::uint8_t b) {
  // For C1 55 the top two bits pick U, the next two give 0, then come 1 and 55, hence U0155.
  return fmt::format("{}{}{:X}{:02X}", "PCBU"[a >> 6], (a >> 4) & 0x3, a & 0x0F, b);
}

std::string printable(std::span<const std::uint8_t> b) {
  std::string s;
  for (std::uint8_t c : b) {
    if (c >= 0x20 && c <= 0x7E) s.push_back(static_cast<char>(c));
  }
  size_t start = s.find_first_not_of(' ');
  if (start == std::string::npos) return {};
  size_t end = s.find_last_not_of(' ');
  s = s.substr(start, end - start + 1);
  if (s.size() > 40) s.resize(40);
  return s;
}

// Call with mu held, as Observe does; mu is not recursive, so it must not be locked again here.
void Facts::addCode(std::uint32_t address, std::string code) { codes[address].insert(std::move(code)); }

void Facts::Observe(const Msg& m) {
  if (m.RxStatus & j2534::TX_MSG_TYPE) return;  // the echo of our own write
  auto found = Payload(m);
  if (!found || found->Bytes.size() < 2) return;
  auto p = found->Bytes;
  std::uint32_t addr = found->Address;
  std::lock_guard lk(mu);
  switch (p[0]) {
    case 0x62: {  // read data by identifier
      if (p.size() <= 3) return;
      std::uint16_t id = static_cast<std::uint16_t>((p[1] << 8) | p[2]);
      std::string value = printable(p.subspan(3));
      if (value.empty()) return;
      if (id == kVINIdentifier) {
        // A value of another length leaves an earlier VIN in place.
        if (value.size() == kVINLength) vin = std::move(value);
        return;
      }
      if (const char* name = identificationName(id)) parts[addr][name] = std::move(value);
      return;
    }
    case 0x49: {  // OBD service 09: 49 02 <count> VIN
      if (p[1] != 0x02 || p.size() < 20) return;
      std::string value = printable(p.subspan(3));
      if (value.size() == kVINLength) vin = std::move(value);
      return;
    }
    case 0x59: {  // read DTC information, by status mask
      if (p[1] != 0x02 || p.size() <= 2) return;
      // A record is two code bytes, a suffix byte and one byte that is not read: 40 35 11 2F gives
      // C0035-11. An incomplete last record is skipped.
      for (size_t i = 3; i + 4 <= p.size(); i += 4) {
        std::string code = dtc2(p[i], p[i + 1]);
        if (p[i + 2] != 0) code += fmt::format("-{:02X}", p[i + 2]);
        addCode(addr, std::move(code));
      }
      return;
    }
    case 0x43:
    case 0x47:
    case 0x4A: {  // OBD services 03, 07, 0A: with or without a count byte
      // 43 02 03 01 01 71 has 4 bytes after the second and 2 * 2 = 4, so codes start at 2; 43 03
      // 01 01 71 00 00 has 5 against 6, so they start at 1.
      size_t start = (p.size() - 2 == size_t{p[1]} * 2) ? 2 : 1;
      for (size_t i = start; i + 2 <= p.size(); i += 2) {
        // Without this a zero pair would be stored as P0000.
        if (p[i] == 0 && p[i + 1] == 0) continue;
        addCode(addr, dtc2(p[i], p[i + 1]));
      }
      return;
    }
    default:
      return;
  }
}

std::string Facts::VIN() const {
  std::lock_guard lk(mu);
  return vin;
}

FactsView Facts::View() const {
  std::lock_guard lk(mu);
  FactsView v;
  v.VIN = vin;
  // The union keeps modules known by codes alone or parts alone, in numeric order.
  std::set<std::uint32_t> addrs;
  for (const auto& [a, _] : codes) addrs.insert(a);
  for (const auto& [a, _] : parts) addrs.insert(a);
  for (std::uint32_t a : addrs) {
    ModuleView mv;
    mv.Address = fmt::format("{:X}", a);
    if (auto it = codes.find(a); it != codes.end()) {
      mv.Codes.assign(it->second.begin(), it->second.end());
    }
    if (auto it = parts.find(a); it != parts.end()) {
      for (const auto& [name, value] : it->second) mv.Parts.push_back(name + ": " + value);
      // The map's order is not enough: "Ensamble" precedes "Ensamble de entrega" as a key, but
      // sorts after it once ": " is added, since a space is below a colon.
      std::sort(mv.Parts.begin(), mv.Parts.end());
    }
    v.Modules.push_back(std::move(mv));
  }
  return v;
}

namespace {
// One body serves both JSON types; ordered_json keeps the order of these assignments.
template <typename J>
void moduleJSON(J& j, const ModuleView& m) {
  j = J::object();
  j["address"] = m.Address;
  if (!m.Codes.empty()) j["codes"] = m.Codes;
  if (!m.Parts.empty()) j["parts"] = m.Parts;
}

template <typename J>
void factsJSON(J& j, const FactsView& v) {
  // Starting as an object makes empty facts {} instead of null.
  j = J::object();
  if (!v.VIN.empty()) j["vin"] = v.VIN;
  if (!v.Modules.empty()) {
    J mods = J::array();
    for (const auto& m : v.Modules) {
      J one;
      moduleJSON(one, m);
      mods.push_back(std::move(one));
    }
    j["modules"] = std::move(mods);
  }
}
}  // namespace

void to_json(nlohmann::json& j, const ModuleView& m) { moduleJSON(j, m); }
void to_json(nlohmann::json& j, const FactsView& v) { factsJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const ModuleView& m) { moduleJSON(j, m); }
void to_json(nlohmann::ordered_json& j, const FactsView& v) { factsJSON(j, v); }

}  // namespace vantrel::j2534rpc
