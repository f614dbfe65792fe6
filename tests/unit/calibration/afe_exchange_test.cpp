// The front-end register block, the factory light record and the capture reader, byte for
// byte against the scripted device.
#include <gtest/gtest.h>

#include <cstddef>

#include "calibration/afe.h"
#include "calibration/afe_tables.h"
#include "platform/shims.h"
#include "plugin_fixture.h"
#include "scan_state.h"
#include "sanitizer.h"

namespace {

// Acknowledgement, one-byte reply after a block, and two-byte answer to the status request 1B 03.
const Bytes ack = {0x06};
const Bytes reply = {0x00};
const Bytes ready = {0x10, 0x00};

class AfeExchange : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        // Each field gets a value of its own, so a swapped field or byte order shows in the block:
        // 0x0123 has to go out as 23 01.
        set_front_end({0x0123, 0x0456, 0x0789, 0x08, 0x01, 5, 6, 7, 0});
    }
    // What the device holds: gain 64 in red is out of range for a 6-bit register.
    const Bytes device_block = {0x11, 0x00, 0x22, 0x01, 0x33, 0x02, 0x10, 0x02, 64, 2, 3, 0xEE};
};

// The block is three 16-bit offsets, low byte first, two configuration bytes, three gains and a
// closing zero. Types 0 and 2 send the stored settings. Type 3 sends offsets of 0x80 and no gain,
// type 4 the device's offsets without gain, and type 5 the device's gains with offsets of 0x80.
// The 0xEE that ends the device's block is not sent back.
TEST_F(AfeExchange, WriteAfeBuildsTheBlockBySetType)
{
    struct Case {
        BYTE set_type;
        bool reads_first;
        Bytes block;
    };
    const Case cases[] = {
        {0, false, {0x23, 0x01, 0x56, 0x04, 0x89, 0x07, 0x08, 0x01, 5, 6, 7, 0}},
        {2, false, {0x23, 0x01, 0x56, 0x04, 0x89, 0x07, 0x08, 0x01, 5, 6, 7, 0}},
        {3, false, {0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x08, 0x01, 0, 0, 0, 0}},
        // 4 and 5 start from what the device holds.
        {4, true, {0x11, 0x00, 0x22, 0x01, 0x33, 0x02, 0x10, 0x02, 0, 0, 0, 0}},
        {5, true, {0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x10, 0x02, 64, 2, 3, 0}},
    };
    for (const Case& c : cases) {
        ScriptedDevice case_device;
        case_device.connect();
        // Afe_Setting is shared state that a round can change, so each round starts from the same
        // values.
        set_front_end({0x0123, 0x0456, 0x0789, 0x08, 0x01, 5, 6, 7, 0});
        if (c.reads_first) case_device.expect({0x1E, 0x92}, "ADC_READ_CMD").answer(device_block);
        case_device.expect({0x1E, 0x31}, "ADC_WRITE_CMD").answer(ack).expect(c.block, "block").answer(reply);
        EXPECT_EQ(scanner().Write_Afe(c.set_type), 1) << "set type " << int(c.set_type);
        EXPECT_DEVICE_DONE(case_device) << "set type " << int(c.set_type);
    }
}

TEST_F(AfeExchange, WriteAfeFailsOnNakAndOnALostReply)
{
    // 0x15 in place of 0x06 refuses the command, and the script expects no block after it.
    device.expect({0x1E, 0x31}).answer({0x15});
    EXPECT_EQ(scanner().Write_Afe(0), 0);
    EXPECT_DEVICE_DONE(device);

    ScriptedDevice second;
    second.connect();
    // Here the block does go out, twelve zeros from the cleared settings, and only the reply after
    // it is lost.
    second.expect({0x1E, 0x31}).answer(ack).expect(Bytes(12, 0), "block").fail("reply");
    set_front_end({});
    EXPECT_EQ(scanner().Write_Afe(0), 0);
    EXPECT_DEVICE_DONE(second);

    // A failed read of the registers sends nothing.
    ScriptedDevice third;
    third.connect();
    third.expect({0x1E, 0x92}).fail("registers");
    // Type 5 needs the device's registers first, so this failure comes before the write command.
    EXPECT_EQ(scanner().Write_Afe(5), 0);
    EXPECT_DEVICE_DONE(third);
}

TEST_F(AfeExchange, ResetAfeSendsMidOffsetsAndNoGain)
{
    // Starts from nonzero gains so that the clearing checked below is visible.
    scanner().ADC_gain[0] = scanner().ADC_gain[1] = scanner().ADC_gain[2] = 9;
    device.expect({0x1E, 0x31}).answer(ack)
        .expect({0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x08, 0x01, 0, 0, 0, 0}).answer(reply);
    EXPECT_EQ(scanner().Reset_Afe(), 1);
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(Afe_Setting.G_Offset, 0x80);
    EXPECT_EQ(Afe_Setting.B_Gain, 0);
    EXPECT_EQ(scanner().ADC_gain[1], 0);
}

TEST_F(AfeExchange, ReadAfeAndPreviewReadStoreTheRegisters)
{
    device.expect({0x1E, 0x92}).answer(device_block);
    EXPECT_EQ(scanner().Read_Afe(), 1);
    EXPECT_EQ(Afe_Setting.R_Offset, 0x0011);
    EXPECT_EQ(Afe_Setting.G_Offset, 0x0122);
    EXPECT_EQ(Afe_Setting.B_Offset, 0x0233);
    EXPECT_EQ(Afe_Setting.Config, 0x10);
    EXPECT_EQ(Afe_Setting.Config2, 0x02);
    EXPECT_EQ(Afe_Setting.R_Gain, 64);
    EXPECT_EQ(Afe_Setting.B_Gain, 3);
    // The out-of-range 64 is stored as read, and Gain_Factor still returns a factor for it.
    EXPECT_EQ(Gain_Factor(Afe_Setting.R_Gain), 6655);

    // The preview read keeps the configuration bytes.
    set_front_end({0, 0, 0, 0x08, 0x01, 0, 0, 0, 0});
    // The block carries 0x10 and 0x02 as configuration, unlike the stored 0x08 and 0x01, so
    // overwriting them would show.
    device.expect({0x1E, 0x93}).answer(device_block);
    EXPECT_EQ(scanner().Read_Preview_Afe(), 1);
    EXPECT_EQ(Afe_Setting.R_Offset, 0x0011);
    EXPECT_EQ(Afe_Setting.Config, 0x08);
    EXPECT_EQ(Afe_Setting.Config2, 0x01);
    EXPECT_EQ(Afe_Setting.G_Gain, 2);
    EXPECT_DEVICE_DONE(device);

    device.expect({0x1E, 0x92}).fail();
    EXPECT_EQ(scanner().Read_Afe(), 0);
}

// With gains 5, 5, 9 red and green tie at 5 and green's level 102 is taken; with 7, 7, 7 it is
// blue's 103. The gains are compared as plain bytes, so 70 wins over 200 and 90 although all three
// exceed 63.
TEST_F(AfeExchange, ReadLightCalTakesTheLeastGainLaterChannelOnTies)
{
    struct Case {
        BYTE r, g, b;
        BYTE min_gain, level;
    };
    // Levels 101, 102, 103 tell the channels apart.
    const Case cases[] = {{5, 5, 9, 5, 102}, {7, 7, 7, 7, 103}, {4, 6, 5, 4, 101},
                          {8, 6, 6, 6, 103}, {9, 3, 4, 3, 102}, {200, 70, 90, 70, 102}};
    for (const Case& c : cases) {
        ScriptedDevice case_device;
        case_device.connect();
        // The record holds three gains, the exposure time low byte first (34 12 reads as 0x1234),
        // the mode, the LED value and three levels.
        case_device.expect({0x1E, 0xA8}).answer({c.r, c.g, c.b, 0x34, 0x12, 2, 150, 101, 102, 103});
        ASSERT_EQ(scanner().Read_Light_Cal(), 1);
        EXPECT_DEVICE_DONE(case_device);
        EXPECT_EQ(Light_Cal.MinGain, c.min_gain) << int(c.r) << " " << int(c.g) << " " << int(c.b);
        EXPECT_EQ(Light_Cal.Level, c.level) << int(c.r) << " " << int(c.g) << " " << int(c.b);
        EXPECT_EQ(Light_Cal.Acc_Time, 0x1234);
        EXPECT_EQ(Light_Cal.Mode, 2);
        EXPECT_EQ(Light_Cal.LED, 150);
        EXPECT_EQ(Light_Cal.GLevel, 102);
    }
}

TEST_F(AfeExchange, ReadCalLinesReadsInDevicePieces)
{
    // 17 data bytes plus the 8-byte trailer make 25, which pieces of at most 10 split into 10, 10
    // and 5.
    scanner().usb_data_size = 10;
    device.expect({0x1B, 0x03}, "WaitReady").answer(ready)
        .expect({0x1E, 0x47}, "SCAN_IMAGE_CMD");
    Bytes data;
    // Counting bytes reveal a piece that lands at the wrong place in the region.
    for (int i = 0; i < 25; ++i) data.push_back(static_cast<BYTE>(i));
    device.answer(data, "17 bytes and the trailer").expect({0x1B, 0x03}).answer(ready);

    LPBYTE region = nullptr;
    ASSERT_EQ(scanner().Read_Cal_Lines(&region, 17, 1), 1);
    EXPECT_DEVICE_DONE(device);
    ASSERT_NE(region, nullptr);
    // The region has room for the trailer as well, so all 25 bytes can be compared.
    EXPECT_EQ(Bytes(region, region + 25), data);
    EXPECT_EQ(Scan_Info.Scan_In_Progress, 1);
    std::vector<size_t> reads;
    // Two-byte reads are the status answers before and after the capture; leaving them out keeps
    // just the image pieces.
    for (const auto& t : device.transfers())
        if (!t.write && t.bytes.size() != 2) reads.push_back(t.bytes.size());
    EXPECT_EQ(reads, (std::vector<size_t>{10, 10, 5}));

    // Reused without a new allocation.
    LPBYTE const same = region;
    device.expect({0x1B, 0x03}).answer(ready).expect({0x1E, 0x47}).answer(Bytes(25, 0xAA))
        .expect({0x1B, 0x03}).answer(ready);
    // A last argument of 0 reads into the region the caller already holds, while 1 asked for a new
    // one. Byte 24 was 24 after the first capture, so 0xAA there proves that the new data arrived.
    ASSERT_EQ(scanner().Read_Cal_Lines(&region, 17, 0), 1);
    EXPECT_EQ(region, same);
    EXPECT_EQ(region[24], 0xAA);
    // The region belongs to the caller after a successful read.
    FreeRegion(region, 0, 0);
}

TEST_F(AfeExchange, ReadCalLinesReleasesARegionItsTargetStillHolds)
{
    // The held region is far larger than the 25 bytes that replace it. Heap use must therefore
    // drop by more than half of the 8 MiB, which leaves slack for other allocations made during
    // the call.
    constexpr DWORD held_bytes = 8u << 20;
    LPBYTE region = static_cast<LPBYTE>(AllocRegion(nullptr, held_bytes, 0, 0));
    ASSERT_NE(region, nullptr);
    const std::size_t before = heap_in_use();
    device.expect({0x1B, 0x03}).answer(ready).expect({0x1E, 0x47}).answer(Bytes(25, 1))
        .expect({0x1B, 0x03}).answer(ready);
    ASSERT_EQ(scanner().Read_Cal_Lines(&region, 17, 1), 1);
    EXPECT_DEVICE_DONE(device);
    EXPECT_LT(heap_in_use() + held_bytes / 2, before) << "the held region was not released";
    FreeRegion(region, 0, 0);
}

// A status failure at the start means no capture command is sent. A failure in the second piece
// leaves data outstanding, so a cancel must follow. When the final status fails, all 25 bytes (10
// and 15 here) have been read and no cancel is expected. In all three cases the target pointer
// ends up null.
TEST_F(AfeExchange, ReadCalLinesReleasesTheRegionWhenACaptureFails)
{
    // Fails at the start, in the second piece, at the final status.
    for (int fail_at : {0, 1, 2}) {
        ScriptedDevice case_device;
        case_device.connect();
        scanner().usb_data_size = 10;
        if (fail_at == 0) {
            case_device.expect({0x1B, 0x03}).fail();
        } else {
            case_device.expect({0x1B, 0x03}).answer(ready).expect({0x1E, 0x47}).answer(Bytes(10, 1));
            if (fail_at == 1) {
                // The capture streaming on is cancelled.
                case_device.fail("second piece").expect({0x1E, 0x18}, "cancel").answer({0x06});
            } else {
                case_device.answer(Bytes(15, 2)).expect({0x1B, 0x03}).fail("status");
            }
        }
        LPBYTE region = nullptr;
        EXPECT_EQ(scanner().Read_Cal_Lines(&region, 17, 1), 0) << "failure " << fail_at;
        EXPECT_EQ(region, nullptr) << "failure " << fail_at;
        // No transfer follows a failed capture: status requests must ask the device again.
        EXPECT_EQ(Scan_Info.Scan_In_Progress, 0) << "failure " << fail_at;
        EXPECT_DEVICE_DONE(case_device) << "failure " << fail_at;
    }
}

}  // namespace
