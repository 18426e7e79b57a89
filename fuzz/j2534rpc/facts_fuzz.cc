// The input is a sequence of messages, each a protocol selector byte, a
// flags byte, a length byte and data: every message goes through payload
// location, programming detection and the facts, whose view is then
// rendered as JSON.
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "j2534rpc/facts.h"

namespace {
constexpr std::uint32_t kProtocols[] = {5, 6, 0x8000, 0x8003, 0x8004, 0x8007, 0x9100, 0x91FF,
                                        0x9400, 0x94FF, 3, 4};
// The first ones carry the CAN identifier in their first four bytes.
constexpr size_t kCANOrISO = 10;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace vantrel::j2534rpc;
  Facts facts;
  vantrel::base::Reader r({data, size});
  while (r.Remaining() >= 3) {
    Msg m;
    std::uint8_t sel = *r.U8();
    std::uint8_t flags = *r.U8();
    std::uint8_t len = *r.U8();
    m.ProtocolID = sel < 0xF0 ? kProtocols[sel % std::size(kProtocols)] : sel;
    bool canOrISO = sel < 0xF0 && sel % std::size(kProtocols) < kCANOrISO;
    m.TxFlags = (flags & 0x80) ? 0x80 : 0;
    m.RxStatus = flags & 0x81;
    auto bytes = r.Raw(std::min<size_t>(len, r.Remaining()));
    m.Data.assign(bytes->begin(), bytes->end());

    if (auto p = Payload(m)) {
      if (p->Bytes.data() < m.Data.data() || p->Bytes.data() + p->Bytes.size() > m.Data.data() + m.Data.size()) {
        std::abort();
      }
      (void)ProgrammingStep(p->Bytes);
      (void)StartsProgramming(p->Bytes);
    }
    auto step = WriteIsProgramming(m);
    if (step.Starts && step.Step.empty()) std::abort();
    // On CAN and ISO 15765 the first four bytes are the CAN identifier, an
    // address: no other identifier changes what the message is.
    if (canOrISO && m.Data.size() >= 4) {
      Msg other = m;
      for (size_t i = 0; i < 4; ++i) other.Data[i] ^= static_cast<std::uint8_t>(0xA5 + i);
      auto same = WriteIsProgramming(other);
      if (same.Step != step.Step || same.Starts != step.Starts) std::abort();
    }
    facts.Observe(m);
  }
  FactsView v = facts.View();
  if (!v.VIN.empty() && v.VIN.size() != 17) std::abort();
  nlohmann::json j = v;
  (void)j.dump();
  return 0;
}
