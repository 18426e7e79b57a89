/*
 * Keeps header entries in one list in insertion order and finds them by linear scan, folding ASCII
 * case. The two cookie readers take their lines from that list through Values, cut them up as
 * views and copy out the match; cookie names, unlike header names, must match in case too.
 */
#include "net/http_headers.h"

#include <algorithm>

namespace vantrel::net {

namespace {

// Bytes outside A-Z, UTF-8 ones included, pass unchanged whatever the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The result points into the caller's text, which must outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

void HttpHeaders::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Set(std::string name, std::string value) {
  // The new entry goes to the end: setting A in [A, B] gives [B, A].
  Del(name);
  Add(std::move(name), std::move(value));
}

void HttpHeaders::Del(std::string_view name) {
  // `name` must not view a stored entry, because erasing moves entries while it is still being
  // compared.
  std::erase_if(entries_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) return e.second;
  }
  return {};
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return EqualFold(e.first, name); });
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) out.push_back(e.second);
  }
  return out;
}

std::optional<std::string> CookieValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      // For "a=1; b=2" the first pass takes "a=1" and leaves " b=2"; without a semicolon the rest
      // becomes empty, which ends the loop.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (Trim(part.substr(0, eq)) != name) continue;
      std::string_view value = Trim(part.substr(eq + 1));
      // The size check keeps a lone quote from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> SetCookieValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& line : headers.Values("Set-Cookie")) {
    std::string_view first = line;
    // Attributes are cut off first: "id=7; Path=/" leaves "id=7".
    first = first.substr(0, first.find(';'));
    auto eq = first.find('=');
    if (eq == std::string_view::npos) continue;
    if (Trim(first.substr(0, eq)) != name) continue;
    std::string_view value = Trim(first.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace vantrel::net
