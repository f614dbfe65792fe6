/*
 * Makes a patterned image, the device configuration that expects it and the file that carries it.
 * The configuration gets the checksummed form and the file the image as passed in, so the two can
 * differ in the last byte.
 */
#include "emulator/firmware.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace quorvel::emu {

Bytes stand_in_firmware(std::size_t length)
{
    Bytes image(length);
    for (std::size_t i = 0; i < length; ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return image;
}

Bytes with_checksum(Bytes image)
{
    // Summed as unsigned int and cut to the low byte at the end: {1, 14, 27} becomes {1, 14, 15}.
    // An empty image has no last byte to fill.
    if (!image.empty()) image.back() = static_cast<std::uint8_t>(std::accumulate(image.begin(), image.end() - 1, 0u));
    return image;
}

void make_cold(DeviceConfig& config, const Bytes& image)
{
    config.firmware_running = false;
    config.expected_firmware = with_checksum(image);
}

void write_firmware_file(const std::string& folder, const Bytes& image, bool replace)
{
    const std::string path = folder + "/" + kFirmwareFileName;
    std::FILE* file = std::fopen(path.c_str(), replace ? "wb" : "wbx");
    if (file == nullptr) throw std::runtime_error(path + ": " + std::strerror(errno));
    const Bytes header(kFirmwareHeaderLength, 0xEE);
    errno = 0;
    const bool written = std::fwrite(header.data(), 1, header.size(), file) == header.size() &&
                         std::fwrite(image.data(), 1, image.size(), file) == image.size();
    const int error = errno;
    // Closing flushes buffered bytes, so a write error may show only here. It comes first in the
    // test so that the file is closed after a short write too.
    if (std::fclose(file) != 0 || !written) {
        const std::string reason = std::strerror(error != 0 ? error : errno);
        std::remove(path.c_str());
        throw std::runtime_error(path + ": " + reason);
    }
}

}  // namespace quorvel::emu
