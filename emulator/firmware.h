// The firmware a cold emulated device takes: a stand-in image, the file the plug-in reads
// it from, and the device that accepts only that image.
#pragma once

#include <cstddef>
#include <string>

#include "emulator/bytes.h"
#include "emulator/emulator.h"

namespace quorvel::emu {

// The file the plug-in uploads: a header it skips, then the image.
inline constexpr const char* kFirmwareFileName = "dalmex.bin";
inline constexpr std::size_t kFirmwareHeaderLength = 256;
inline constexpr std::size_t kStandInFirmwareLength = 5000;

// The image as the file holds it: its last byte is only the slot the plug-in fills with
// the checksum.
Bytes stand_in_firmware(std::size_t length = kStandInFirmwareLength);

// The image as it reaches the device: the last byte the sum of the others, modulo 256.
Bytes with_checksum(Bytes image);

// A device that starts without firmware and runs once it has received `image`.
void make_cold(DeviceConfig& config, const Bytes& image = stand_in_firmware());

// Writes folder/dalmex.bin: the header, then `image`. An existing file is replaced only when
// `replace` is set. Throws std::runtime_error with the reason when it cannot.
void write_firmware_file(const std::string& folder, const Bytes& image = stand_in_firmware(),
                         bool replace = true);

}  // namespace quorvel::emu
