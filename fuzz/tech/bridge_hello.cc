// Feeds arbitrary bytes to the bridge's reading of a pass-thru library's
// hello and its verdict: only a whole hello frame of version 1 carrying
// exactly the key is accepted, and nothing crashes or reads past the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tech/bridge.h"
#include "base/pipe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace vantrel;
  static constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  auto [w, r] = base::Pipe(size + 1);
  (void)base::WriteAll(*w, base::ByteSpan(data, size));
  (void)w->CloseWrite();
  auto hello = j2534rpc::ReadHello(*r);
  if (!hello) return 0;
  auto v = tech::judgeHello(*hello, kKey);
  if (v.code == 0 && (hello->Version != 1 || hello->Key != kKey)) std::abort();
  if (v.code != 0 && v.text.empty()) std::abort();
  // Without a key made, nothing is accepted.
  if (tech::judgeHello(*hello, "").code == 0) std::abort();
  return 0;
}
