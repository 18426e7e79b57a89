/*
 * Decodes the update manifest, rebuilds the text its signature covers, checks the fields and
 * compares versions. ParseManifest settles only the JSON types, so a Manifest it returns may still
 * hold unusable values until Verify has passed it; callers run the two in that order. Verify takes
 * the signed bytes from SignedText and the version rules from parse, which Newer uses as well. No
 * state is kept between calls.
 */
#include "update/manifest.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/stream.h"
#include "crypto/crypto.h"

namespace vantrel::update {

namespace {

using json = nlohmann::json;

// An absent or null field is a success that leaves out as it was, so only a wrong type fails here.
base::Status takeText(const json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Failf("update: manifest field \"{}\" is not a text", key);
  out = it->get<std::string>();
  return {};
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

base::Result<Manifest> ParseManifest(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Failf("update: manifest is not JSON");
  if (!doc.is_object()) return base::Failf("update: manifest is not a JSON object");
  Manifest m;
  for (auto [key, field] : {std::pair{"version", &m.Version}, std::pair{"url", &m.URL},
                            std::pair{"sha256", &m.SHA256}, std::pair{"sig", &m.Sig}}) {
    if (auto st = takeText(doc, key, *field); !st) return base::Fail(st.error());
  }
  if (auto it = doc.find("size"); it != doc.end() && !it->is_null()) {
    // The JSON library stores a non-negative whole number as unsigned, so 12 comes this way and -1
    // takes the next branch. 12.0 is a float and reaches the error.
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      // Far too large either way; kept as one past the limit so Verify says why.
      m.Size = v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? kMaxSize + 1
                   : static_cast<std::int64_t>(v);
    } else if (it->is_number_integer()) {
      m.Size = it->get<std::int64_t>();
    } else {
      return base::Failf("update: manifest field \"size\" is not a whole number");
    }
  }
  return m;
}

std::string SignedText(const Manifest& m) {
  return fmt::format("vantrel-update\n{}\n{}\n{}\n{}\n", m.Version, m.URL, lower(m.SHA256), m.Size);
}

base::Status Verify(const Manifest& m, std::string_view publicKeyHex) {
  auto key = base::HexDecode(publicKeyHex);
  if (!key || key->size() != 32) return base::Failf("update: bad public key");
  auto sig = base::HexDecode(m.Sig);
  if (!sig || sig->size() != 64) return base::Failf("update: bad signature encoding");
  std::string signedText = SignedText(m);
  // Checked ahead of the digest, size, address and version, so a field altered after signing is
  // reported as a signature failure and not by its own check.
  if (!crypto::Ed25519Verify(*key, base::AsBytes(signedText), *sig)) {
    return base::Failf("update: signature does not verify");
  }
  if (m.SHA256.size() != 64 || !base::HexDecode(m.SHA256)) return base::Failf("update: bad sha256");
  if (m.Size <= 0 || m.Size > kMaxSize) return base::Failf("update: bad size");
  if (m.URL.size() <= 7 || !m.URL.starts_with("https://"))
    return base::Failf("update: download must be https");
  if (!parse(m.Version)) return base::Failf("update: bad version");
  return {};
}

std::optional<Version> parse(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view part = text.substr(0, end);
    if (part.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      // Tested before multiplying: up to 1844674407370955160, ten times v plus any digit still
      // fits in 64 bits. The few values from 18446744073709551610 up are refused too.
      if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    parts[i] = v;
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  return Version{parts[0], parts[1], parts[2]};
}

bool Newer(std::string_view a, std::string_view b) {
  auto va = parse(a), vb = parse(b);
  // Version compares major, then minor, then patch as numbers, so 1.10.0 is above 1.9.9.
  return va && vb && *va > *vb;
}

}  // namespace vantrel::update
