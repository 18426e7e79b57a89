// The input is a sequence of messages, each a 4-byte protocol selector, a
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
}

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
    facts.Observe(m);
  }
  FactsView v = facts.View();
  if (!v.VIN.empty() && v.VIN.size() != 17) std::abort();
  nlohmann::json j = v;
  (void)j.dump();
  return 0;
}
