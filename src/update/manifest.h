// The update manifest: a small signed JSON document that names the newest
// program, where to download it and the exact size and SHA-256 digest of
// the download. Everything here is pure: parsing, the signed text, the
// checks and the version comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::update {

// The largest download a manifest may name (200 MiB).
inline constexpr std::int64_t kMaxSize = 209715200;
// The most of a manifest's body that is read.
inline constexpr size_t kMaxManifest = 65536;

struct Manifest {
  std::string Version;    // "version": "1.2.3" or "v1.2.3"
  std::string URL;        // "url": https:// address of the new executable
  std::string SHA256;     // "sha256": 64 hex digits, either letter case
  std::int64_t Size = 0;  // "size": exact size in bytes
  std::string Sig;        // "sig": Ed25519 signature of SignedText, 128 hex digits
};

// Decodes a manifest. The document must be a JSON object; a field present
// with the wrong type (a number for a text, a fraction or a text for the
// size) is an error. Missing fields stay empty, and Verify refuses them.
base::Result<Manifest> ParseManifest(std::string_view json);

// What the maker signs: "vantrel-update", the version, the URL, the digest
// in lower case and the size in decimal, each followed by a line feed.
std::string SignedText(const Manifest& m);

// Every check of a manifest, in this order, each with its own text: the
// public key (64 hex digits), the signature's form, the signature itself,
// the digest's form, the size, the https address and the version.
base::Status Verify(const Manifest& m, std::string_view publicKeyHex);

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
// "1.2.3" or "v1.2.3": exactly three non-negative decimal integers; anything
// else (signs, spaces, empty parts, a fourth part) does not parse.
std::optional<Version> parse(std::string_view text);
// True only when both parse and `a` is the higher version.
bool Newer(std::string_view a, std::string_view b);

}  // namespace vantrel::update
