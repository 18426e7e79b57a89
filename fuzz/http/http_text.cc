// URL, query and cookie parsing of arbitrary text.
#include <cstdint>
#include <string_view>

#include "net/http_headers.h"
#include "net/http_url.h"

// Hands the same input to each parser in turn and drops the results, so those calls only have to
// survive it; the unescape step alone checks a value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace vantrel::net;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto u = ParseUrl(s)) {
    (void)u->HostPort();
    (void)u->HostHeader();
  }
  for (auto& [k, v] : ParseQuery(s)) (void)QueryValue(s, k);
  // Compares decoded texts rather than the input, since different spellings can decode alike:
  // "%41" and "A" both give "A".
  if (auto un = QueryUnescape(s)) {
    auto again = QueryUnescape(QueryEscape(*un));
    if (!again || *again != *un) __builtin_trap();  // escaping must round-trip
  }
  HttpHeaders h;
  h.Add("Cookie", std::string(s));
  h.Add("Set-Cookie", std::string(s));
  (void)CookieValue(h, "sid");
  (void)SetCookieValue(h, "sid");
  return 0;
}
