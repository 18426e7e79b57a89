// The updater's built-in values, in one place. The public key belongs to
// the maker's release signing key (its private half is kept off this
// tree); the manifest lives on the maker's web server.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"

namespace vantrel::update {

inline constexpr char kPublicKey[] = "3ffd68e4f8c1e61061773a5f4e088ae571a9a202570fd8579dfddcd5d7af322b";
inline constexpr char kManifestURL[] = "https://www.kestrava.com/downloads/vantrel-latest.json";

struct Settings {
  // Ed25519 public key of the release signatures, 64 hex digits.
  std::string PublicKey = kPublicKey;
  std::string ManifestURL = kManifestURL;
  // The running program's version; "dev" never updates.
  std::string Version;
  // The first check after start, then one every Every; while somebody is
  // connected a verified update is looked at again every BusyStep.
  base::Duration FirstCheck = std::chrono::seconds(45);
  base::Duration Every = std::chrono::hours(6);
  base::Duration BusyStep = std::chrono::seconds(60);
  base::Duration ManifestTimeout = std::chrono::seconds(30);
  base::Duration DownloadTimeout = std::chrono::minutes(10);
};

}  // namespace vantrel::update
