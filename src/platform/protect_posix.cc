#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "platform/protect.h"
#include "platform/protect_posix.h"

namespace vantrel::platform {

namespace posix {

namespace {

namespace fs = std::filesystem;

// "VTP1", then the 12-byte nonce, then the sealed data with its tag. The
// magic is also the associated data, so a blob of another format or version
// never opens.
constexpr std::string_view kMagic = "VTP1";
constexpr size_t kSecretSize = 32;

base::Result<std::string> ReadMachineId() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = base::ReadTextFile(p, 4096);
    if (!text) continue;
    std::string id(base::TrimSpace(*text));
    if (!id.empty()) return id;
  }
  return base::Failf("platform: this computer has no machine id");
}

base::Result<fs::path> ConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config";
  return base::Failf("platform: no home folder to keep the protection secret in");
}

// Reads the secret, refusing one that is not this user's own or that others
// can read: it would no longer tell this user apart.
base::Result<base::Bytes> ReadSecret(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Fail(base::ErrNotExist);
    return base::Failf("platform: {}: {}", file.string(), std::strerror(errno));
  }
  if (st.st_uid != ::getuid()) return base::Failf("platform: {} belongs to another user", file.string());
  if ((st.st_mode & 077) != 0) return base::Failf("platform: {} can be read by others", file.string());
  auto data = base::ReadFile(file, 4096);
  if (!data) return base::Fail(data.error());
  if (data->size() != kSecretSize) {
    return base::Failf("platform: {} is damaged ({} bytes)", file.string(), data->size());
  }
  return *data;
}

base::Result<base::Bytes> LoadOrMakeSecret(const fs::path& file) {
  auto got = ReadSecret(file);
  if (got || !base::Is(got.error(), base::ErrNotExist)) return got;
  if (auto st = base::MakeDirs(file.parent_path()); !st) return base::Fail(st.error());
  auto fresh = crypto::Random(kSecretSize);
  if (!fresh) return base::Fail(fresh.error());
  // Written under a temporary name and linked into place, so that two
  // processes starting at once agree on one secret instead of one replacing
  // the other's.
  fs::path tmp = file;
  tmp += fmt::format(".tmp{}", ::getpid());
  // A leftover of an earlier process with this id goes first: the secret
  // must be in a file this call made, of this user and mode 0600.
  std::error_code rmEc;
  fs::remove(tmp, rmEc);
  if (auto st = base::WriteNewFile(tmp, *fresh, 0600); !st) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return base::Fail(st.error());
  }
  int rc = ::link(tmp.c_str(), file.c_str());
  int err = errno;
  std::error_code ec;
  fs::remove(tmp, ec);
  if (rc != 0 && err != EEXIST) {
    return base::Failf("platform: {}: {}", file.string(), std::strerror(err));
  }
  return ReadSecret(file);
}

base::Result<crypto::Aes256Gcm> Cipher(const ProtectKeyPlace& place, bool create) {
  if (place.machine_id.empty()) return base::Failf("platform: this computer has no machine id");
  auto secret = create ? LoadOrMakeSecret(place.secret_file) : ReadSecret(place.secret_file);
  if (!secret) return base::Fail(base::Errorf("platform: no protection secret: {}", secret.error()));
  // The user id goes into the derivation too: the same secret file under
  // another account still gives another key.
  std::string info = fmt::format("vantrel protect v1 uid={}", static_cast<unsigned long>(::getuid()));
  auto key = crypto::Hkdf(*secret, base::AsBytes(place.machine_id), base::AsBytes(info), 32);
  if (!key) return base::Fail(key.error());
  return crypto::Aes256Gcm::New(*key);
}

}  // namespace

base::Result<ProtectKeyPlace> DefaultProtectKeyPlace() {
  auto dir = ConfigDir();
  if (!dir) return base::Fail(dir.error());
  auto id = ReadMachineId();
  if (!id) return base::Fail(id.error());
  return ProtectKeyPlace{*dir / "vantrel" / "protect.key", *id};
}

base::Result<base::Bytes> ProtectWith(const ProtectKeyPlace& place, base::ByteSpan data) {
  auto aead = Cipher(place, true);
  if (!aead) return base::Fail(aead.error());
  base::Bytes out(kMagic.begin(), kMagic.end());
  out.resize(kMagic.size() + crypto::kGcmNonceSize);
  if (auto st = crypto::RandomBytes(std::span(out).subspan(kMagic.size())); !st) {
    return base::Fail(st.error());
  }
  base::Bytes nonce(out.begin() + kMagic.size(), out.end());
  if (auto st = aead->SealTo(nonce, data, base::AsBytes(kMagic), out); !st) return base::Fail(st.error());
  return out;
}

base::Result<base::Bytes> UnprotectWith(const ProtectKeyPlace& place, base::ByteSpan data) {
  if (data.empty()) return base::Failf("empty");
  size_t head = kMagic.size() + crypto::kGcmNonceSize;
  if (data.size() < head + crypto::kGcmTagSize || base::AsString(data.first(kMagic.size())) != kMagic) {
    return base::Failf("platform: not data protected by this program");
  }
  auto aead = Cipher(place, false);
  if (!aead) return base::Fail(aead.error());
  auto plain = aead->Open(data.subspan(kMagic.size(), crypto::kGcmNonceSize), data.subspan(head),
                          base::AsBytes(kMagic));
  if (!plain) {
    return base::Failf("platform: protected by another user or on another computer");
  }
  return plain;
}

}  // namespace posix

base::Result<base::Bytes> Protect(base::ByteSpan data) {
  auto place = posix::DefaultProtectKeyPlace();
  if (!place) return base::Fail(place.error());
  return posix::ProtectWith(*place, data);
}

base::Result<base::Bytes> Unprotect(base::ByteSpan data) {
  if (data.empty()) return base::Failf("empty");
  auto place = posix::DefaultProtectKeyPlace();
  if (!place) return base::Fail(place.error());
  return posix::UnprotectWith(*place, data);
}

}  // namespace vantrel::platform
