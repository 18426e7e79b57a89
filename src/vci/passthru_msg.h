// The J2534 C API's message (PASSTHRU_MSG, vantrel_j2534.h) and ours
// (j2534rpc::Msg), one into the other: written once for the two places
// that stand between the C API and j2534rpc, the driver host (driver.cc,
// which calls vendor libraries) and the practice vendor library
// (j2534-practice, which is one).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "j2534rpc/rpc.h"
#include "vantrel_j2534.h"

namespace vantrel::vci {

// m into the whole of *out: at most J2534_MAX_DATA data bytes (DataSize is
// the count copied), the rest of Data zeroed, and every other field as it
// is, ExtraDataIndex included: whoever made the message answers for where
// it points, as it would with no one in between.
inline void ToPassThru(const j2534rpc::Msg& m, PASSTHRU_MSG* out) {
  std::memset(out, 0, sizeof *out);
  auto n = static_cast<std::uint32_t>(std::min<std::size_t>(m.Data.size(), J2534_MAX_DATA));
  out->ProtocolID = m.ProtocolID;
  out->RxStatus = m.RxStatus;
  out->TxFlags = m.TxFlags;
  out->Timestamp = m.Timestamp;
  out->DataSize = n;
  out->ExtraDataIndex = m.ExtraDataIndex;
  if (n > 0) std::memcpy(out->Data, m.Data.data(), n);
}

// The message in c: at most J2534_MAX_DATA data bytes, whatever DataSize
// says (callers that care look at DataSize first).
inline j2534rpc::Msg FromPassThru(const PASSTHRU_MSG& c) {
  j2534rpc::Msg m;
  m.ProtocolID = c.ProtocolID;
  m.RxStatus = c.RxStatus;
  m.TxFlags = c.TxFlags;
  m.Timestamp = c.Timestamp;
  m.ExtraDataIndex = c.ExtraDataIndex;
  m.Data.assign(c.Data, c.Data + std::min<std::uint32_t>(c.DataSize, J2534_MAX_DATA));
  return m;
}

}  // namespace vantrel::vci
