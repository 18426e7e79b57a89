// Data protection for small secrets kept on disk (the saved portal session):
// what Protect makes, only the same user on the same computer can turn back
// with Unprotect. A file written by another user, or copied from another
// computer, does not unprotect.
//
// Windows: the system's data protection (CryptProtectData, user scope, no
// UI). Linux: AES-256-GCM under a key derived from the machine id and a
// per-user random secret kept with mode 0600 in the user's config folder
// ($XDG_CONFIG_HOME or ~/.config, then "vantrel/protect.key").
#pragma once

#include "base/error.h"
#include "base/stream.h"

namespace vantrel::platform {

// Protect of empty input is allowed and gives a blob that unprotects to
// nothing.
base::Result<base::Bytes> Protect(base::ByteSpan data);
// Empty input fails at once with "empty"; anything this user on this
// computer did not protect fails.
base::Result<base::Bytes> Unprotect(base::ByteSpan data);

}  // namespace vantrel::platform
