/*
 * Reads the start of a USB/IP stream in two steps and hands it back only if it asks for the
 * allowed device. The header is judged before the bus id is read, so another command is refused
 * without waiting for bytes it may never send.
 */
#include "shop/usbip.h"

#include "base/bytes.h"

namespace vantrel::shop {

namespace {
constexpr std::uint16_t kVersion = 0x0111;
constexpr std::uint16_t kOpReqImport = 0x8003;
constexpr size_t kHeadLen = 8;
constexpr size_t kBusIDLen = 32;
}  // namespace

base::Result<base::Bytes> checkUSBIPImport(base::Stream& r, std::string_view allowed) {
  base::Bytes buf(kHeadLen + kBusIDLen);
  if (auto st = base::ReadFull(r, base::MutableByteSpan(buf.data(), kHeadLen)); !st) {
    return base::Failf("usbip: {}", st.error());
  }
  // Numbers arrive high byte first: 0x01, 0x11 gives 0x0111.
  const std::uint16_t version = static_cast<std::uint16_t>(buf[0] << 8 | buf[1]);
  const std::uint16_t code = static_cast<std::uint16_t>(buf[2] << 8 | buf[3]);
  if (version != kVersion) {
    return base::Failf("usbip: versi\xc3\xb3n 0x{:04x} no soportada", version);
  }
  if (code != kOpReqImport) {
    return base::Failf("usbip: solo se permite conectar el aparato compartido (petici\xc3\xb3n 0x{:04x})",
                       code);
  }
  if (auto st = base::ReadFull(r, base::MutableByteSpan(buf.data() + kHeadLen, kBusIDLen)); !st) {
    return base::Failf("usbip: {}", st.error());
  }
  std::string_view busid(reinterpret_cast<const char*>(buf.data() + kHeadLen), kBusIDLen);
  while (!busid.empty() && busid.back() == '\0') busid.remove_suffix(1);
  // The whole id must match, so "1-4.1" fails for "1-4". An empty id fails even if `allowed` is
  // empty.
  if (busid.empty() || busid != allowed) {
    return base::Failf("usbip: ese aparato no est\xc3\xa1 compartido");
  }
  // Trimming moved only the view; the padding is still in the buffer.
  return buf;
}

}  // namespace vantrel::shop
