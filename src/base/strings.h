// Small text helpers.
#pragma once

#include <string_view>

namespace vantrel::base {

// `s` without the ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
constexpr std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace vantrel::base
