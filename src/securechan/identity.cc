/*
 * Makes Ed25519 key pairs and turns keys into hex text and back; both decoders share one template,
 * which fixes the length and words the errors.
 */
#include "securechan/identity.h"

#include <algorithm>

#include "base/codec.h"
#include "crypto/crypto.h"

namespace vantrel::securechan {

base::Result<Identity> GenerateIdentity() {
  auto kp = crypto::Ed25519Generate();
  if (!kp) return base::Fail(kp.error());
  return Identity{kp->public_key, kp->private_key};
}

std::string EncodeKey(std::span<const std::uint8_t> key) { return base::HexEncode(key); }

namespace {
template <size_t N>
base::Result<std::array<std::uint8_t, N>> Decode(std::string_view text, const char* kind) {
  auto raw = base::HexDecode(text);
  if (!raw) return base::Failf("securechan: bad {} key hex: {}", kind, raw.error());
  // Hex is checked first, so a bad digit is reported before a wrong length. The size counts
  // decoded bytes: 62 digits make 31.
  if (raw->size() != N) return base::Failf("securechan: {} key must be {} bytes, got {}", kind, N, raw->size());
  std::array<std::uint8_t, N> out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}
}  // namespace

base::Result<PublicKey> DecodePublicKey(std::string_view text) { return Decode<32>(text, "public"); }

base::Result<PrivateKey> DecodePrivateKey(std::string_view text) { return Decode<64>(text, "private"); }

}  // namespace vantrel::securechan
