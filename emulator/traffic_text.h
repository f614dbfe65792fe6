// Device exchanges as text: one line per exchange with its command name, decoded fields
// and bulk data summarised by length and CRC-32. The golden traffic files and the traces
// of real scans share this form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "emulator/log.h"

namespace quorvel::emu {

// CRC-32 with the common polynomial 0xEDB88320, so a table can be checked from outside;
// `previous` continues the checksum of the bytes before these.
std::uint32_t crc32(const std::uint8_t* data, std::size_t length, std::uint32_t previous = 0);

// Byte strings up to `limit` in full, longer ones as "[length] crc32 X".
std::string summary(const std::uint8_t* data, std::size_t length, std::size_t limit = 16);

// "1E 57 SET_SCAN_PARAM_CMD ACK  R 300x300 ...  -> 06". `payload` holds the e.out_length
// bytes written after the command, `reply` every byte read back, acknowledgement first. A
// reply without the acknowledgement the exchange records adds a "traffic error:" line.
std::string traffic_line(const Exchange& e, const std::uint8_t* payload, Bytes reply);

}  // namespace quorvel::emu
