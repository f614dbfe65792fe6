// Scan tests: the plug-in objects connected to an emulated scanner.
//
// EmulatedScannerTest is a gtest fixture. SetUp clears the plug-in's globals, builds an
// Emulator from device_config() (override it, or change `config` in the test's constructor),
// makes it the current device of the C adapter and installs the VirtualClock, whose sleeps
// advance the emulator's time: no test waits for real.
//
//   TEST_F(MyScans, Something) {
//       ASSERT_TRUE(start());                       // int_init + the first host call's start-up
//       EXPECT_EQ(setting(0x52, {0x2C, 1, 0x2C, 1}), 0x06);   // ESC R 300 x 300
//       Bytes id = request(0x49);                   // ESC I: header, then the 10 data bytes
//       ...
//       EXPECT_DEVICE_CLEAN();                      // no protocol error on the device side
//   }
//
// On a failure, traffic() prints the decoded device exchange for the message.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "virtual_clock.h"

namespace quorvel::test {

using Bytes = std::vector<std::uint8_t>;

class EmulatedScannerTest : public ::testing::Test {
protected:
    EmulatedScannerTest();
    ~EmulatedScannerTest() override;
    void SetUp() override;
    void TearDown() override;

    emu::Emulator& device() { return *device_; }

    // int_init with the emulator's callbacks. A cold device gets `firmware` from a
    // temporary firmware directory (see write_firmware()).
    bool init();
    // init(), then the first host call (ESC F) that runs the plug-in's device start-up.
    bool start();
    // Writes the firmware file of `image` (emulator/firmware.h) into a temporary directory
    // and points VELTA_FW_DIR at it.
    void write_firmware(const Bytes& image);

    // The host side of the command protocol.
    bool host_write(const Bytes& bytes);
    Bytes host_read(std::size_t n);  // empty when int_read refused
    // A setting command (ESC code): command, ACK, parameters; returns the result byte, or -1
    // when a step failed.
    int setting(std::uint8_t code, const Bytes& parameters, std::uint8_t prefix = 0x1B);
    // A request command: command, 4-byte reply header, then the data it announces.
    Bytes request(std::uint8_t code, std::uint8_t prefix = 0x1B);

    std::string traffic() const { return device_->log().print(); }

    // A new device from `config` in place of the current one (the plug-in's session stays).
    void replace_device();
    // Every buffer of a scan is gone (none left behind by an end, a cancel or a failure).
    static bool scanner_buffers_released();

    emu::DeviceConfig config;  // used by SetUp
    VirtualClock clock;

private:
    std::unique_ptr<emu::Emulator> device_;
    std::string firmware_dir_;
    bool initialised_ = false;
};

// No protocol error on the device side, with the decoded traffic on failure.
#define EXPECT_DEVICE_CLEAN() EXPECT_TRUE(device().log().errors().empty()) << traffic()

}  // namespace quorvel::test
