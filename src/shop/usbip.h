// The check that lets only the import of the one shared USB device through
// a "usbip" stream: a USB/IP client may ask for that device and nothing
// else (no device list, no other bus id).
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/stream.h"

namespace vantrel::shop {

// Reads the 8-byte operation header and the 32-byte bus id of an import
// request from `r` and returns the 40 bytes as read, to be forwarded to the
// USB/IP server. Fails on another version than 0x0111 ("usbip: versión
// 0x.... no soportada"), another command than an import ("usbip: solo se
// permite conectar el aparato compartido (petición 0x....)"), a bus id other
// than `allowed` ("usbip: ese aparato no está compartido"), or a short read.
base::Result<base::Bytes> checkUSBIPImport(base::Stream& r, std::string_view allowed);

}  // namespace vantrel::shop
