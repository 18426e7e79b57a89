// Byte-building helpers shared by the package's tests.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "base/bytes.h"
#include "base/stream.h"

namespace vantrel::j2534rpc::testbytes {

// The numbers as big-endian u32s, one after another.
inline base::Bytes U32s(std::initializer_list<std::uint32_t> vs) {
  base::Bytes b;
  base::Writer w(b);
  for (auto v : vs) w.U32(v);
  return b;
}

// The parts one after another.
inline base::Bytes Cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace vantrel::j2534rpc::testbytes
