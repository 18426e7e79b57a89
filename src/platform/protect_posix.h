// The Linux layer of data protection, with its two inputs made explicit so
// that tests can play another user (another secret) or another computer
// (another machine id).
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/stream.h"

namespace vantrel::platform::posix {

struct ProtectKeyPlace {
  // The per-user secret; made (32 random bytes, mode 0600, folder 0700) on
  // first use.
  std::filesystem::path secret_file;
  // This computer's id.
  std::string machine_id;
};

// The secret in the user's config folder and the id in /etc/machine-id (or
// /var/lib/dbus/machine-id).
base::Result<ProtectKeyPlace> DefaultProtectKeyPlace();

base::Result<base::Bytes> ProtectWith(const ProtectKeyPlace& place, base::ByteSpan data);
base::Result<base::Bytes> UnprotectWith(const ProtectKeyPlace& place, base::ByteSpan data);

}  // namespace vantrel::platform::posix
