/*
 * Runs the plug-in's exported calls against an emulated scanner, with the fixture playing the
 * host. SetUp builds the device and ties the virtual clock to it; init() then opens the plug-in on
 * the emulator's callbacks, and the command helpers exchange bytes through int_write and int_read.
 * The helpers report a failed step by their return value and leave the assertion to the test.
 */
#include "emulated_scanner.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "api/interpreter.h"
#include "emulator/c_adapter.h"
#include "emulator/firmware.h"
#include "quorvel/plugin.h"

void reset_plugin_globals();  // tests/unit/support

namespace quorvel::test {

EmulatedScannerTest::EmulatedScannerTest() = default;

EmulatedScannerTest::~EmulatedScannerTest() = default;

void EmulatedScannerTest::SetUp()
{
    reset_plugin_globals();
    device_ = std::make_unique<emu::Emulator>(config);
    emu::set_current(device_.get());
    // Looks device_ up at each sleep, so after replace_device() the time passes on the new device.
    clock.on_sleep = [this](std::uint32_t ms) { device_->advance_ms(ms); };
}

void EmulatedScannerTest::replace_device()
{
    device_ = std::make_unique<emu::Emulator>(config);
    emu::set_current(device_.get());
}

bool EmulatedScannerTest::scanner_buffers_released()
{
    const Scanner& s = *TheScanner;
    return !s.DataBuffer && !Scan_Info.SmallDataBuffer && !Scan_Info.ADF_DataBuffer && !s.image_data &&
           !s.work_line && !s.L1 && !s.L3 && !L2L_Info.pbtemp && !Zoom_Info.NewPixCtr && !Zoom_Info.BufferNum;
}

void EmulatedScannerTest::TearDown()
{
    // Ends the session only if the last init() succeeded, and does so while the emulator is still
    // the current device.
    if (initialised_) int_fini();
    emu::set_current(nullptr);
    if (!firmware_dir_.empty()) {
        std::filesystem::remove_all(firmware_dir_);
        unsetenv("VELTA_FW_DIR");
    }
}

void EmulatedScannerTest::write_firmware(const Bytes& image)
{
    // A later call in the same test reuses the directory, so TearDown has only one to remove.
    if (firmware_dir_.empty()) {
        char pattern[] = "/tmp/quorvel-fw-XXXXXX";
        firmware_dir_ = mkdtemp(pattern);
    }
    emu::write_firmware_file(firmware_dir_, image);
    setenv("VELTA_FW_DIR", firmware_dir_.c_str(), 1);
}

bool EmulatedScannerTest::init()
{
    initialised_ = int_init(0, quorvel_emulator_read, quorvel_emulator_write);
    return initialised_;
}

bool EmulatedScannerTest::start()
{
    if (!init()) return false;
    return host_write({0x1B, 0x46}) && host_read(4).size() == 4;
}

bool EmulatedScannerTest::host_write(const Bytes& bytes)
{
    Bytes copy = bytes;
    return int_write(copy.data(), copy.size()) != 0;
}

Bytes EmulatedScannerTest::host_read(std::size_t n)
{
    Bytes out(n);
    if (!int_read(out.data(), n)) return {};
    return out;
}

int EmulatedScannerTest::setting(std::uint8_t code, const Bytes& parameters, std::uint8_t prefix)
{
    if (!host_write({prefix, code})) return -1;
    Bytes ack = host_read(1);
    if (ack != Bytes{0x06}) return -1;
    host_write(parameters);  // a refused value still ends with the result byte
    Bytes result = host_read(1);
    return result.empty() ? -1 : result[0];
}

Bytes EmulatedScannerTest::request(std::uint8_t code, std::uint8_t prefix)
{
    if (!host_write({prefix, code})) return {};
    Bytes header = host_read(4);
    if (header.size() != 4 || header[0] != 0x02) return {};
    // The length comes low byte first: header 02 02 0A 00 gives 0x0A | (0x00 << 8) = 10 data
    // bytes.
    return host_read(static_cast<std::size_t>(header[2] | (header[3] << 8)));
}

}  // namespace quorvel::test
