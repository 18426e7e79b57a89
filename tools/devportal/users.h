// The dev portal's users file: a JSON list of users with their role, their
// shops and a salted PBKDF2-SHA-256 hash of their password (never the
// password itself).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::devportal {

struct PasswordHash {
  std::string kdf = "pbkdf2-sha256";
  int iterations = 0;
  std::string salt;  // hex
  std::string hash;  // hex
};

struct User {
  std::string email;  // kept as typed; compared without regard to case
  std::string name;
  std::string role;                // "taller" or "tecnico"
  std::vector<std::string> shops;  // one for "taller", one or more for "tecnico"
  PasswordHash password;
};

inline constexpr int kPasswordIterations = 600000;

// A fresh salt and the hash of `password`.
base::Result<PasswordHash> HashPassword(std::string_view password, int iterations = kPasswordIterations);
// Whether `password` matches, compared in constant time.
bool CheckPassword(const PasswordHash& h, std::string_view password);
// Spends the time of one check, for unknown e-mail addresses.
void DummyCheck();

// `bytes` random bytes from the secure source, as lower-case hex.
base::Result<std::string> RandomHex(size_t bytes);
// SHA-256 of `s` as lower-case hex.
std::string Sha256Hex(std::string_view s);

// Case-insensitive e-mail comparison.
bool SameEmail(std::string_view a, std::string_view b);

// Reads the users file; a missing file is an empty list.
base::Result<std::vector<User>> LoadUsers(const std::filesystem::path& file);
base::Status SaveUsers(const std::filesystem::path& file, const std::vector<User>& users);

// Checks a new user's fields and adds it to the file, replacing a user with
// the same e-mail address.
base::Status AddUser(const std::filesystem::path& file, std::string_view email, std::string_view password,
                     std::string_view name, std::string_view role, const std::vector<std::string>& shops);

}  // namespace vantrel::devportal
