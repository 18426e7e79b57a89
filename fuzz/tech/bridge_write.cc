// Feeds arbitrary bytes to the bridge's decoding of a PassThruWriteMsgs
// request (the payload the library sends) and asks the programming detector
// about every message, as the write check does: a request that decodes is
// exactly what encoding its fields again gives, and nothing crashes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tech/bridge.h"
#include "base/bytes.h"
#include "j2534rpc/facts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace vantrel;
  base::ByteSpan in(data, size);
  auto msgs = tech::writeMessages(in);
  if (!msgs) return 0;
  j2534rpc::Enc e;
  e.U32(size >= 4 ? base::GetU32(data) : 0).U32(size >= 8 ? base::GetU32(data + 4) : 0).Msgs(*msgs);
  const auto& again = e.Bytes();
  if (again.size() > size || !std::equal(again.begin(), again.end(), data)) std::abort();
  for (const auto& m : *msgs) {
    auto found = j2534rpc::WriteIsProgramming(m);
    if (found.Starts && found.Step.empty()) std::abort();
  }
  return 0;
}
