// The USB/IP messages the stand-in server and client exchange, written from
// the protocol's public description: 8-byte operation headers (version,
// code, status) for the device list and the import, then 48-byte command
// headers for submits and unlinks. Everything is big-endian.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/stream.h"

namespace vantrel::usbstand {

inline constexpr std::uint16_t kVersion = 0x0111;
inline constexpr std::uint16_t kOpReqDevlist = 0x8005;
inline constexpr std::uint16_t kOpRepDevlist = 0x0005;
inline constexpr std::uint16_t kOpReqImport = 0x8003;
inline constexpr std::uint16_t kOpRepImport = 0x0003;

inline constexpr std::uint32_t kCmdSubmit = 1;
inline constexpr std::uint32_t kCmdUnlink = 2;
inline constexpr std::uint32_t kRetSubmit = 3;
inline constexpr std::uint32_t kRetUnlink = 4;

inline constexpr std::uint32_t kDirOut = 0;
inline constexpr std::uint32_t kDirIn = 1;

inline constexpr size_t kOpHeaderLen = 8;
inline constexpr size_t kBusIDLen = 32;
inline constexpr size_t kPathLen = 256;
// path, bus id, busnum/devnum/speed, vendor/product/bcdDevice, six one-byte fields.
inline constexpr size_t kDeviceLen = kPathLen + kBusIDLen + 12 + 6 + 6;
inline constexpr size_t kCmdLen = 48;

// Status a RET_SUBMIT carries when the OUT data was not what the sender's
// seqnum promised (-EPROTO), and an unknown device id (-ENODEV).
inline constexpr std::int32_t kStatusBadData = -71;
inline constexpr std::int32_t kStatusNoDevice = -19;

struct OpHeader {
  std::uint16_t version = kVersion;
  std::uint16_t code = 0;
  std::uint32_t status = 0;
};

struct Device {
  std::string path;
  std::string busid;
  std::uint32_t busnum = 0;
  std::uint32_t devnum = 0;
  std::uint32_t speed = 0;
  std::uint16_t idVendor = 0;
  std::uint16_t idProduct = 0;
  std::uint16_t bcdDevice = 0;
  std::uint8_t bDeviceClass = 0;
  std::uint8_t bDeviceSubClass = 0;
  std::uint8_t bDeviceProtocol = 0;
  std::uint8_t bConfigurationValue = 0;
  std::uint8_t bNumConfigurations = 0;
  std::uint8_t bNumInterfaces = 0;

  // What the device id of a submit must be: busnum in the high half.
  std::uint32_t DevID() const { return busnum << 16 | devnum; }
};

// The 48-byte header of every command and reply after the import. `words`
// holds the 12 u32 fields in order: command, seqnum, devid, direction, ep,
// then the command's own seven (a submit's setup packet is the last two).
struct Cmd {
  std::uint32_t words[12] = {};
  std::uint32_t& command() { return words[0]; }
  std::uint32_t& seqnum() { return words[1]; }
  std::uint32_t& devid() { return words[2]; }
  std::uint32_t& direction() { return words[3]; }
  std::uint32_t& ep() { return words[4]; }
  // CMD_SUBMIT: transfer_flags, transfer_buffer_length, start_frame,
  // number_of_packets, interval. RET_SUBMIT: status, actual_length,
  // start_frame, number_of_packets, error_count. CMD_UNLINK: unlink_seqnum.
  // RET_UNLINK: status.
  std::uint32_t& arg(int i) { return words[5 + i]; }
};

inline void PutFixed(base::Writer& w, std::string_view s, size_t n) {
  std::string f(n, '\0');
  f.replace(0, std::min(s.size(), n), s.substr(0, n));
  w.Raw(f);
}

inline std::string GetFixed(base::ByteSpan b) {
  std::string s(reinterpret_cast<const char*>(b.data()), b.size());
  if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
  return s;
}

inline base::Bytes EncodeOp(const OpHeader& h) {
  base::Bytes out;
  base::Writer w(out);
  w.U16(h.version);
  w.U16(h.code);
  w.U32(h.status);
  return out;
}

inline OpHeader DecodeOp(base::ByteSpan b) {
  return OpHeader{base::GetU16(b.data()), base::GetU16(b.data() + 2), base::GetU32(b.data() + 4)};
}

inline void EncodeDevice(base::Writer& w, const Device& d) {
  PutFixed(w, d.path, kPathLen);
  PutFixed(w, d.busid, kBusIDLen);
  w.U32(d.busnum);
  w.U32(d.devnum);
  w.U32(d.speed);
  w.U16(d.idVendor);
  w.U16(d.idProduct);
  w.U16(d.bcdDevice);
  for (std::uint8_t v : {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bConfigurationValue,
                         d.bNumConfigurations, d.bNumInterfaces}) {
    w.U8(v);
  }
}

// `b` must hold kDeviceLen bytes.
inline Device DecodeDevice(base::ByteSpan b) {
  base::Reader r(b);
  Device d;
  d.path = GetFixed(*r.Raw(kPathLen));
  d.busid = GetFixed(*r.Raw(kBusIDLen));
  d.busnum = *r.U32();
  d.devnum = *r.U32();
  d.speed = *r.U32();
  d.idVendor = *r.U16();
  d.idProduct = *r.U16();
  d.bcdDevice = *r.U16();
  d.bDeviceClass = *r.U8();
  d.bDeviceSubClass = *r.U8();
  d.bDeviceProtocol = *r.U8();
  d.bConfigurationValue = *r.U8();
  d.bNumConfigurations = *r.U8();
  d.bNumInterfaces = *r.U8();
  return d;
}

inline base::Bytes EncodeCmd(const Cmd& c) {
  base::Bytes out;
  base::Writer w(out);
  for (std::uint32_t v : c.words) w.U32(v);
  return out;
}

inline Cmd DecodeCmd(base::ByteSpan b) {
  Cmd c;
  for (int i = 0; i < 12; ++i) c.words[i] = base::GetU32(b.data() + 4 * i);
  return c;
}

// The transfer data both ends agree on for one submit: IN data the server
// sends back and OUT data the client sends, so that every byte that crossed
// can be checked. Differs per seqnum so that a reply handed to the wrong
// request shows.
inline std::uint8_t PatternByte(std::uint32_t seqnum, size_t i) {
  std::uint32_t x = seqnum * 2654435761u + static_cast<std::uint32_t>(i) * 40503u;
  return static_cast<std::uint8_t>(x >> 13 ^ x >> 24 ^ i);
}

inline base::Bytes Pattern(std::uint32_t seqnum, size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = PatternByte(seqnum, i);
  return b;
}

// The index of the first byte that differs from the pattern, or nullopt.
inline std::optional<size_t> PatternMismatch(std::uint32_t seqnum, base::ByteSpan b) {
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] != PatternByte(seqnum, i)) return i;
  }
  return std::nullopt;
}

}  // namespace vantrel::usbstand
