// HTTP header lists shared by the server and the client: names compare
// without regard to case, values keep their order of arrival.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::net {

class HttpHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Appends one more value (Set-Cookie may come many times).
  void Add(std::string name, std::string value);
  // Replaces every value of `name` with this one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of `name`, or "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<Entry>& All() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// ASCII case-insensitive comparison, the way header names compare.
bool EqualFold(std::string_view a, std::string_view b);

// The value of the cookie `name` in a request's Cookie header(s), or nullopt.
std::optional<std::string> CookieValue(const HttpHeaders& headers, std::string_view name);

// The value of the first Set-Cookie of an answer whose cookie name is exactly
// `name`, or nullopt.
std::optional<std::string> SetCookieValue(const HttpHeaders& headers, std::string_view name);

}  // namespace vantrel::net
