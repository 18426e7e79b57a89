/*
 * Adds a PEM certificate to the current user's root store and takes it out again, and waits on a
 * process by its id. The decoded bytes kept in `der` tie the two store calls together: removal
 * does nothing until a file has been decoded in this process.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "testos.h"

namespace vantrel::update::testing {

namespace {
std::vector<BYTE> der;
}

std::string TrustAuthority(const std::string& pemFile) {
  std::ifstream f(pemFile);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string pem = ss.str();
  DWORD n = 0;
  // With no buffer given, this call only checks the text and puts the decoded size in `n`.
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr, nullptr)) {
    return fmt::format("{}: not PEM (error {})", pemFile, GetLastError());
  }
  der.resize(n);
  CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &n, nullptr, nullptr);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) return fmt::format("open the root store: error {}", GetLastError());
  // Replacing lets a run succeed when an earlier one left the same certificate behind.
  BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), n,
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  // Read before closing the store, which may overwrite the last error.
  DWORD err = GetLastError();
  CertCloseStore(store, 0);
  if (!ok) return fmt::format("add to the root store: error {}", err);
  return "";
}

void ForgetAuthority() {
  if (der.empty()) return;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) return;
  PCCERT_CONTEXT mine =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (mine) {
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr);
    // Deleting also frees `found`, so only `mine` is freed below.
    if (found) CertDeleteCertificateFromStore(found);
    CertFreeCertificateContext(mine);
  }
  CertCloseStore(store, 0);
}

void SetEnv(const std::string& name, const std::string& value) { ::_putenv_s(name.c_str(), value.c_str()); }

void WaitForPid(long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // No handle usually means the process has already ended.
  if (!h) return;
  WaitForSingleObject(h, 30000);
  CloseHandle(h);
}

}  // namespace vantrel::update::testing
