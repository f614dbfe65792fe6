// Bytes of the host command protocol. ACK and NAK, the device command codes and the device
// status bits come from the device link.
#pragma once

#include "device/commands.h"
#include "platform/types.h"

namespace protocol {

// Control bytes.
constexpr BYTE STX = 0x02;
constexpr BYTE FF = 0x0C;
constexpr BYTE CAN = 0x18;
constexpr BYTE ESC = 0x1B;
constexpr BYTE FS = 0x1C;
constexpr BYTE SINGLE = 0x1F;  // prefix recorded for a single-byte command

constexpr DWORD HEADER_BYTES = 4;  // STX, status, 16-bit length

// Host status byte bits of the factory headers.
constexpr BYTE STATUS_COLOR_MASK = 0x0C;
constexpr BYTE STATUS_LAST_PLANE = 0x20;

// Device status byte 1 bits the feeder status byte is built from.
constexpr BYTE STATUS1_BIT_80 = 0x80;
constexpr BYTE STATUS1_BIT_20 = 0x20;

// Identity block of the device.
constexpr DWORD IDENTITY_BYTES = 28;
constexpr DWORD IDENTITY_NAME = 8;      // product name, 8 bytes
constexpr DWORD IDENTITY_VERSION = 24;  // version, 4 bytes

// Addresses of ESC 0xD8 that name a reply instead of device memory.
constexpr DWORD ORIGIN_ADDRESS = 0xFFFBF0;
constexpr DWORD MSA_ADDRESS = 0xFFFBC0;
constexpr DWORD MSA_PARAM_ADDRESS = 0xFFFBB0;
constexpr DWORD ORIGIN_REPLY_BYTES = 10;
constexpr DWORD MSA_BYTES = 12;
constexpr DWORD MSA_PARAM_BYTES = 6;

}  // namespace protocol
