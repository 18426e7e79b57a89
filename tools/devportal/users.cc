/*
 * Keeps the portal's users in a JSON file and hashes and checks their passwords. AddUser validates
 * its input, loads the whole list, hashes the password, replaces or appends the entry and writes
 * the whole list back. HashPassword and CheckPassword share one PBKDF2 derivation, and each stored
 * record carries its own salt and iteration count, so older records stay checkable when the
 * default count changes. No list is kept in memory between calls: the file is the only lasting
 * state.
 */
#include "users.h"

#include <gcrypt.h>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/file.h"
#include "base/stream.h"
#include "crypto/crypto.h"

namespace vantrel::devportal {

namespace {

using ojson = nlohmann::ordered_json;

// PBKDF2 is not among the crypto package's wrappers; it is called here
// directly, after the package has set libgcrypt up.
void InitGcrypt() { crypto::Init(); }

base::Result<std::vector<std::uint8_t>> Derive(std::string_view password,
                                               const std::vector<std::uint8_t>& salt, int iterations) {
  InitGcrypt();
  // The output size fixes the hash length at 32 bytes, or 64 hex characters in the file.
  // CheckPassword refuses stored hashes of another length, so changing it would lock out existing
  // users.
  std::vector<std::uint8_t> out(32);
  gcry_error_t e =
      gcry_kdf_derive(password.data(), password.size(), GCRY_KDF_PBKDF2, GCRY_MD_SHA256, salt.data(),
                      salt.size(), static_cast<unsigned long>(iterations), out.size(), out.data());
  if (e) return base::Failf("devportal: password hash: {}", gcry_strerror(e));
  return out;
}

// Folds ASCII letters only and ignores the locale; other bytes, such as those of UTF-8 text, must
// match exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

base::Result<PasswordHash> HashPassword(std::string_view password, int iterations) {
  auto salt = crypto::Random(16);
  if (!salt) return base::Fail(salt.error());
  auto h = Derive(password, *salt, iterations);
  if (!h) return base::Fail(h.error());
  PasswordHash out;
  out.iterations = iterations;
  out.salt = base::HexEncode(*salt);
  out.hash = base::HexEncode(*h);
  return out;
}

bool CheckPassword(const PasswordHash& h, std::string_view password) {
  // A User read without a "password" object keeps the default of 0 iterations and is refused here,
  // before any derivation.
  if (h.kdf != "pbkdf2-sha256" || h.iterations <= 0) return false;
  auto salt = base::HexDecode(h.salt);
  auto want = base::HexDecode(h.hash);
  if (!salt || !want || want->empty()) return false;
  auto got = Derive(password, *salt, h.iterations);
  if (!got || got->size() != want->size()) return false;
  unsigned diff = 0;
  // Gathers the differences of all bytes instead of returning at the first, so the time taken
  // doesn't show how much matched. A single pair such as 0x5a and 0x5b leaves bit 1 set, and no
  // later byte can clear it.
  for (size_t i = 0; i < got->size(); ++i) diff |= (*got)[i] ^ (*want)[i];
  return diff == 0;
}

void DummyCheck() {
  // Sixteen bytes and the default iteration count match what HashPassword uses, so the work
  // resembles a real check; the result is dropped. Keep them in step.
  static const std::vector<std::uint8_t> salt(16, 0);
  (void)Derive("", salt, kPasswordIterations);
}

// Each byte becomes two characters, so 16 bytes give a string of 32.
base::Result<std::string> RandomHex(size_t bytes) {
  auto b = crypto::Random(bytes);
  if (!b) return base::Fail(b.error());
  return base::HexEncode(*b);
}

std::string Sha256Hex(std::string_view s) { return base::HexEncode(crypto::Sha256(base::AsBytes(s))); }

bool SameEmail(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

base::Result<std::vector<User>> LoadUsers(const std::filesystem::path& file) {
  auto text = base::ReadTextFile(file, 16 << 20);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::vector<User>{};
    return base::Failf("devportal: users file: {}", text.error());
  }
  // Parsing is told not to throw, so bad text arrives as a discarded value. An empty file is
  // therefore an error, unlike a missing one.
  auto j = ojson::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return base::Failf("devportal: users file {}: not a JSON object", file.string());
  std::vector<User> out;
  auto list = j.find("users");
  if (list == j.end()) return out;
  if (!list->is_array())
    return base::Failf("devportal: users file {}: \"users\" is not a list", file.string());
  // value() and get() throw when an entry is not an object or a field has the wrong type. One bad
  // entry fails the whole load, which also stops AddUser before it rewrites the file.
  try {
    for (const auto& u : *list) {
      User user;
      user.email = u.value("email", "");
      user.name = u.value("name", "");
      user.role = u.value("role", "");
      if (auto s = u.find("shops"); s != u.end() && s->is_array()) {
        for (const auto& shop : *s) user.shops.push_back(shop.get<std::string>());
      }
      if (auto p = u.find("password"); p != u.end() && p->is_object()) {
        user.password.kdf = p->value("kdf", "");
        user.password.iterations = p->value("iterations", 0);
        user.password.salt = p->value("salt", "");
        user.password.hash = p->value("hash", "");
      }
      out.push_back(std::move(user));
    }
  } catch (const std::exception& e) {
    return base::Failf("devportal: users file {}: {}", file.string(), e.what());
  }
  return out;
}

// Writes only the fields of User, so any other keys in the file are lost at the next save. The
// ordered JSON type keeps the keys in the order assigned here.
base::Status SaveUsers(const std::filesystem::path& file, const std::vector<User>& users) {
  ojson list = ojson::array();
  for (const auto& u : users) {
    ojson o;
    o["email"] = u.email;
    o["name"] = u.name;
    o["role"] = u.role;
    o["shops"] = u.shops;
    o["password"] = {{"kdf", u.password.kdf},
                     {"iterations", u.password.iterations},
                     {"salt", u.password.salt},
                     {"hash", u.password.hash}};
    list.push_back(std::move(o));
  }
  ojson doc;
  doc["users"] = std::move(list);
  // A bare name such as "users.json" has no parent, so there is no directory to create.
  if (file.has_parent_path()) {
    if (auto st = base::MakeDirs(file.parent_path()); !st) return st;
  }
  // The mode limits the file to its owner, since it holds password hashes.
  return base::AtomicWriteFile(file, doc.dump(2) + "\n", 0600);
}

base::Status AddUser(const std::filesystem::path& file, std::string_view email, std::string_view password,
                     std::string_view name, std::string_view role, const std::vector<std::string>& shops) {
  if (email.empty() || email.find('@') == std::string_view::npos) {
    return base::Failf("devportal: the e-mail address {:?} is not valid", email);
  }
  if (password.empty()) return base::Failf("devportal: the password is empty");
  if (name.empty()) return base::Failf("devportal: the name is empty");
  if (role != "taller" && role != "tecnico")
    return base::Failf("devportal: the role must be taller or tecnico");
  for (const auto& s : shops) {
    if (s.empty()) return base::Failf("devportal: a shop name is empty");
  }
  if (role == "taller" && shops.size() != 1)
    return base::Failf("devportal: a shop computer's user has exactly one shop");
  if (role == "tecnico" && shops.empty())
    return base::Failf("devportal: a technician needs at least one shop");
  // Loaded before hashing, so an unreadable file fails without the cost of a derivation. A missing
  // file gives an empty list, which is how the first user is added.
  auto users = LoadUsers(file);
  if (!users) return base::Fail(users.error());
  auto hash = HashPassword(password);
  if (!hash) return base::Fail(hash.error());
  User u{std::string(email), std::string(name), std::string(role), shops, *hash};
  bool replaced = false;
  // Goes on after a match, so if the file holds the address twice, both entries are replaced. That
  // is why `u` is copied here and moved only when nothing matched.
  for (auto& old : *users) {
    if (SameEmail(old.email, email)) {
      old = u;
      replaced = true;
    }
  }
  if (!replaced) users->push_back(std::move(u));
  return SaveUsers(file, *users);
}

}  // namespace vantrel::devportal
