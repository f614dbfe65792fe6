/*
 * Checks the lowest layer of device traffic: raw reads and writes, and the two-byte command frames
 * built on them. Each test queues expected writes and prepared answers on a scripted device, calls
 * the scanner, and then checks the result and that the script was used up. The order of the queued
 * steps is therefore part of what is tested.
 */
#include <gtest/gtest.h>

#include "exchange.h"
#include "plugin_fixture.h"

using Transport = PluginTest;

TEST_F(Transport, EmptyTransfersNeverReachTheDevice)
{
    BYTE byte = 0x5A;
    EXPECT_EQ(scanner().ReadScanner(&byte, 0), TRUE);
    EXPECT_EQ(scanner().WriteScanner(&byte, 0), TRUE);
    EXPECT_TRUE(device.transfers().empty());
    EXPECT_EQ(byte, 0x5A);
}

TEST_F(Transport, CallbackResultDecidesSuccess)
{
    // Four transfers in call order: a write that passes, one that fails, then the same for reads.
    device.expect({0xAA}).fail().answer({0x42}).fail();
    BYTE byte = 0xAA;
    EXPECT_EQ(scanner().WriteScanner(&byte, 1), TRUE);
    EXPECT_EQ(scanner().WriteScanner(&byte, 1), FALSE);
    EXPECT_EQ(scanner().ReadScanner(&byte, 1), TRUE);
    EXPECT_EQ(byte, 0x42);
    EXPECT_EQ(scanner().ReadScanner(&byte, 1), FALSE);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Transport, MissingHostCallbackFailsTheTransfer)
{
    PmddReadProc = nullptr;
    PmddWriteProc = nullptr;
    BYTE byte = 0;
    EXPECT_EQ(scanner().ReadScanner(&byte, 1), FALSE);
    EXPECT_EQ(scanner().WriteScanner(&byte, 1), FALSE);
}

TEST_F(Transport, CommandFramesAndAcknowledgement)
{
    struct Case {
        bool esc;
        BOOL ack;
        // Also decides whether an answer is queued at all, so an unexpected read has nothing to
        // consume.
        int reply;  // -1: no read expected
        BOOL result;
    };
    // Only 0x06 counts as success; 0x86 shows that the high bit is not masked off. An ack value of
    // 2 behaves like 0: no reply is read.
    const Case cases[] = {
        {false, 1, 0x06, 1}, {false, 1, 0x15, 0}, {false, 1, 0x00, 0}, {true, 1, 0x86, 0},
        {true, 1, 0x06, 1},  {false, 0, -1, 1},   {true, 0, -1, 1},    {false, 2, -1, 1},
    };
    for (const Case& c : cases) {
        ScriptedDevice dev;
        dev.expect({BYTE(c.esc ? 0x1B : 0x1E), 0x57});
        if (c.reply >= 0) dev.answer({BYTE(c.reply)});
        BOOL result =
            c.esc ? scanner().DeviceEscCommand(0x57, c.ack) : scanner().DeviceCommand(0x57, c.ack);
        EXPECT_EQ(result, c.result) << "esc " << c.esc << " ack " << c.ack << " reply " << c.reply;
        EXPECT_DEVICE_DONE(dev);
        // The frame goes out as one write.
        ASSERT_FALSE(dev.writes().empty());
        EXPECT_EQ(dev.writes()[0].bytes.size(), 2u);
    }
}

TEST_F(Transport, FailedFrameWriteSkipsTheAcknowledgement)
{
    device.fail();
    EXPECT_EQ(scanner().DeviceCommand(0x57, TRUE), FALSE);
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(device.transfers().size(), 1u);
}
