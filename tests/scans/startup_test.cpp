// The plug-in's start against emulated devices: int_init on a warm and on a cold device,
// then the device start-up of the first host call.
#include <gtest/gtest.h>

#include "emulated_scanner.h"
#include "emulator/firmware.h"

namespace quorvel::test {
namespace {

const char* const kFirstCall =
    "1B 03 EXT_SCN_STATUS_CMD\n"   // firmware running?
    "1E 53 SCAN_PARAM_CMD\n"       // settings from the device's block
    "1B 03 EXT_SCN_STATUS_CMD\n"   // option unit
    "1B 03 EXT_SCN_STATUS_CMD\n"   // ready
    "1E 8E WRITE_E2PROM_CMD\n"     // usage stamp
    "1B 03 EXT_SCN_STATUS_CMD\n";  // ESC F itself

class Startup : public EmulatedScannerTest {};

TEST_F(Startup, WarmDevice)
{
    ASSERT_TRUE(init()) << traffic();
    EXPECT_EQ(device().log().names(), "1B 03 EXT_SCN_STATUS_CMD\n");
    std::size_t after_init = device().log().exchanges().size();
    ASSERT_TRUE(host_write({0x1B, 0x46}));
    Bytes reply = host_read(4);
    EXPECT_EQ(reply, (Bytes{0x02, 0x02, 0x00, 0x00}));
    EXPECT_EQ(device().log().names(after_init), kFirstCall);
    EXPECT_EQ(device().eeprom().count(0x000B), 1u) << "the usage stamp went to location 0B 00";
    EXPECT_DEVICE_CLEAN();
    EXPECT_TRUE(device().log().warnings().empty()) << traffic();
}

class ColdStartup : public EmulatedScannerTest {
protected:
    ColdStartup() { emu::make_cold(config, image); }
    const Bytes image = emu::stand_in_firmware();
};

TEST_F(ColdStartup, UploadsTheFirmwareThenStarts)
{
    write_firmware(image);
    ASSERT_TRUE(init()) << traffic();
    EXPECT_TRUE(device().firmware_running());
    EXPECT_EQ(device().log().names(), "1B 03 EXT_SCN_STATUS_CMD\n1B 06 FIRMWARE_DOWNLOAD\n1B 16 FIRMWARE_START\n");
    std::size_t after_init = device().log().exchanges().size();
    ASSERT_TRUE(host_write({0x1B, 0x46})) << traffic();
    EXPECT_EQ(host_read(4).size(), 4u);
    EXPECT_EQ(device().log().names(after_init), kFirstCall);
    EXPECT_DEVICE_CLEAN();
}

TEST_F(ColdStartup, RefusedImageFailsInit)
{
    Bytes wrong = image;
    wrong[100] ^= 0xFF;
    write_firmware(wrong);
    EXPECT_FALSE(init());
    EXPECT_FALSE(device().firmware_running());
    ASSERT_FALSE(device().log().find(0x1B, 0x06).empty());
    EXPECT_EQ(device().log().find(0x1B, 0x06)[0]->in, (Bytes{0x06, 0x15})) << traffic();
}

}  // namespace
}  // namespace quorvel::test
