// The few OS calls the updater's tests need, one file per OS.
#pragma once

#include <string>

namespace vantrel::update::testing {

// Makes the authority in this PEM file trusted for HTTPS by this process
// and the processes it starts (Linux: SSL_CERT_FILE; Windows: the current
// user's root store, which WinHTTP consults). Returns what went wrong.
std::string TrustAuthority(const std::string& pemFile);
// Removes it again (Windows; nothing elsewhere).
void ForgetAuthority();
void SetEnv(const std::string& name, const std::string& value);
// Waits up to 30 s for the process to end.
void WaitForPid(long pid);

}  // namespace vantrel::update::testing
