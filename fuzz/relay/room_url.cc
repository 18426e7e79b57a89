// Whatever the relay URL and the room, a room address that was built parses
// again, carries the role in its query, and its last path segment, unescaped
// twice as the relay does, gives the room back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"
#include "wsconn/wsconn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace vantrel;
  // url '\n' room, the role from the first byte.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  std::string role = (in[0] & 1) ? "R" : "I";
  in.remove_prefix(1);
  auto nl = in.find('\n');
  std::string_view url = in.substr(0, nl);
  std::string_view room = nl == std::string_view::npos ? std::string_view("r") : in.substr(nl + 1);
  auto addr = wsconn::RoomURL(url, room, role);
  if (!addr) return 0;
  auto u = base::ParseURL(*addr);
  if (!u) std::abort();
  auto q = base::ParseQuery(u->raw_query);
  if (q["role"] != std::vector<std::string>{role}) std::abort();
  // The path as it goes on the wire, and its last segment.
  std::string wire = u->EscapedPath();
  auto at = wire.rfind("/room/");
  if (at == std::string::npos) std::abort();
  std::string seg = wire.substr(at + 6);
  if (seg.find('/') != std::string::npos) std::abort();
  auto once = base::Unescape(seg, false);
  if (!once) std::abort();
  auto twice = base::Unescape(*once, false);
  if (!twice || *twice != room) std::abort();
  return 0;
}
