// Firmware files of any size and content, uploaded by int_init to a cold emulated device.
//
// Input: one configuration byte, then the file's content.
//   configuration  bit 0 the file goes on past its content, as zeros, to the length in the
//                  next three bytes times 256 (a file far larger than the image it may hold);
//                  bit 1 dalmex.bin is a directory; bit 2 the transfer given by the next
//                  byte (0 = the first) fails
//
// Checked: no crash or sanitizer report; the device receives exactly the image the file
// holds (at most 65537 bytes, its last byte the checksum), or, for a file without an image or
// that is no file, no upload at all; int_init succeeds exactly when the device then runs the
// firmware; no protocol error on the device; the plug-in answers ESC I afterwards.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "device/commands.h"
#include "emulator/c_adapter.h"
#include "emulator/emulator.h"
#include "quorvel/plugin.h"
#include "support/host_side.h"
#include "support/input.h"

namespace quorvel::fuzz {
namespace {

namespace fs = std::filesystem;

// The image the plug-in must send for a file of these bytes: what follows the header, cut
// to the largest image, its last byte the sum of the ones before.
Bytes expected_image(const Bytes& file)
{
    if (file.size() <= FW_HEADER_SIZE) return {};
    const std::size_t n = std::min<std::size_t>(file.size() - FW_HEADER_SIZE, FW_IMAGE_MAX);
    Bytes image(file.begin() + FW_HEADER_SIZE, file.begin() + FW_HEADER_SIZE + static_cast<std::ptrdiff_t>(n));
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) sum = static_cast<std::uint8_t>(sum + image[i]);
    image.back() = sum;
    return image;
}

// One directory per fuzz process, made again for each input.
const fs::path& firmware_dir()
{
    static const fs::path dir = fs::temp_directory_path() / ("quorvel-fuzz-file-" + std::to_string(getpid()));
    return dir;
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel;
    using namespace quorvel::fuzz;

    Input in(data, size);
    const std::uint8_t flags = in.byte();
    std::size_t length = 0;
    if (flags & 0x01) length = (std::size_t{in.byte()} | std::size_t{in.byte()} << 8 | std::size_t{in.byte()} << 16) << 8;
    const int fail_at = (flags & 0x04) ? in.byte() + 1 : 0;
    Bytes content(in.left());
    in.take(content.data(), content.size());

    std::error_code error;
    fs::remove_all(firmware_dir(), error);
    fs::create_directories(firmware_dir());
    const fs::path file = firmware_dir() / FW_FILE_NAME;
    Bytes whole = content;
    const bool directory = flags & 0x02;
    if (directory) {
        fs::create_directory(file);
        whole.clear();
    } else {
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                    static_cast<std::streamsize>(content.size()));
        // The tail past the content is a hole: a huge file costs no disk.
        if (length > content.size()) {
            fs::resize_file(file, length);
            whole.resize(std::min<std::size_t>(length, FW_HEADER_SIZE + FW_IMAGE_MAX), 0);
        }
    }
    setenv(FW_DIR_VARIABLE, firmware_dir().c_str(), 1);

    reset_plugin_state();
    const Bytes image = expected_image(whole);
    emu::DeviceConfig config;
    config.firmware_running = false;
    config.expected_firmware = image;
    emu::Emulator device(config);
    emu::set_current(&device);
    if (fail_at) device.faults().fail_transfer(static_cast<std::uint64_t>(fail_at));

    const bool started = int_init(0, quorvel_emulator_read, quorvel_emulator_write) != 0;
    const bool uploaded = !device.log().find(0x1B, FW_DOWNLOAD_CMD).empty();
    if (image.empty() && uploaded) fail("an upload from a file without an image (%zu bytes)", whole.size());
    // A failed transfer may fall after the device took the image; then only the rest holds.
    if (!fail_at && started != device.firmware_running())
        fail("int_init says %d, the device runs firmware %d", started, device.firmware_running());
    if (!fail_at && started != !image.empty()) fail("a file of %zu bytes: int_init says %d", whole.size(), started);
    if (!device.log().errors().empty()) fail("device protocol error: %s", device.log().errors().front().c_str());

    check_usable_and_close();
    fs::remove_all(firmware_dir(), error);
    return 0;
}
