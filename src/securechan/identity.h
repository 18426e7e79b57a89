// Identity keys: every installation has one long-term Ed25519 key pair. The
// private key is 64 bytes (32-byte seed, then the 32-byte public key), the
// public key 32 bytes; both are kept and exchanged as lower-case hex text
// (either case is read). The decoders do not trim white space.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::securechan {

using PublicKey = std::array<std::uint8_t, 32>;
using PrivateKey = std::array<std::uint8_t, 64>;

struct Identity {
  PublicKey public_key;
  PrivateKey private_key;
};

// A new key pair from the system's secure random source.
base::Result<Identity> GenerateIdentity();
// Lower-case hex of the bytes.
std::string EncodeKey(std::span<const std::uint8_t> key);
// "securechan: bad public key hex: …" or "securechan: public key must be 32
// bytes, got N".
base::Result<PublicKey> DecodePublicKey(std::string_view text);
// "securechan: bad private key hex: …" or "securechan: private key must be
// 64 bytes, got N".
base::Result<PrivateKey> DecodePrivateKey(std::string_view text);

}  // namespace vantrel::securechan
