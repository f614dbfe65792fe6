// Device blocks: read requests never above usb_data_size, compaction to the stored width,
// the trailer's cancel bit, staging and hand-out, the host's pre-read callback, the drain of
// the lines the device total was rounded up by, and the feeder's page end.
#include <gtest/gtest.h>

#include <vector>

#include "raw_scan.h"

namespace {

class Reading : public PipelineTest {};

TEST_F(Reading, BlockReadsAreSplitAtTheTransferSize)
{
    struct Case {
        DWORD usb, lines, bytes;
        std::vector<size_t> reads;
    };
    const Case cases[] = {
        {51200, 6, 7680, {46088}},       // a whole block in one request
        {51200, 1, 51200, {51200, 8}},   // one long line: the trailer comes in a second request
        {100, 3, 40, {100, 28}},
        {64, 3, 40, {64, 64}},           // an exact multiple: no empty last request
    };
    for (const Case& c : cases) {
        ScriptedDevice case_device;
        case_device.connect();
        case_device.answer(raw_block(0, c.lines, c.bytes, 0x80));
        scanner().usb_data_size = c.usb;
        std::vector<BYTE> buffer(c.lines * c.bytes + 8);
        EXPECT_EQ(scanner().Read_Scan_Block(buffer.data(), c.lines, c.bytes, c.bytes), 1);
        EXPECT_DEVICE_DONE(case_device);
        EXPECT_EQ(read_lengths(case_device), c.reads) << c.lines << " x " << c.bytes;
        EXPECT_EQ(scanner().Cancel_Request, 1);
    }
}

TEST_F(Reading, BlocksAreCompactedAndTheCancelBitLatches)
{
    // Every trailer bit but cancel: no cancel.
    device.answer(raw_block(0, 3, 5, 0x7F))
        .answer(raw_block(3, 3, 5, 0x80))
        .answer(raw_block(6, 3, 5, 0x00));
    std::vector<BYTE> buffer(3 * 5 + 8);

    ASSERT_EQ(scanner().Read_Scan_Block(buffer.data(), 3, 5, 3), 1);
    EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + 9),
              (std::vector<BYTE>{0x00, 0x01, 0x02, 0x10, 0x11, 0x12, 0x20, 0x21, 0x22}));
    EXPECT_EQ(scanner().Cancel_Request, 0);

    ASSERT_EQ(scanner().Read_Scan_Block(buffer.data(), 3, 5, 3), 1);
    EXPECT_EQ(buffer[0], 0x30);
    EXPECT_EQ(scanner().Cancel_Request, 1);

    // A refill reads several blocks ahead of the host: a later clear trailer must not hide
    // the request from the block status the host reads.
    ASSERT_EQ(scanner().Read_Scan_Block(buffer.data(), 3, 5, 3), 1);
    EXPECT_EQ(scanner().Cancel_Request, 1);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Reading, AFailedReadFailsTheBlock)
{
    device.answer(Bytes(100, 0)).fail();
    scanner().usb_data_size = 100;
    std::vector<BYTE> buffer(3 * 40 + 8);
    EXPECT_EQ(scanner().Read_Scan_Block(buffer.data(), 3, 40, 40), 0);
}

std::vector<long> callback_calls;
BOOL refuse_after = 0;  // 0: accept every block
BOOL pre_read(long lines)
{
    callback_calls.push_back(lines);
    return refuse_after == 0 || static_cast<BOOL>(callback_calls.size()) < refuse_after;
}

TEST_F(Reading, LinesAreHandedOutInOrderAcrossRefills)
{
    // 10 lines in device blocks of 3 (the last one 1), staged two blocks at a time.
    stage_reader({5, 3, 10, 3, 2});
    device.answer(raw_block(0, 3, 5)).answer(raw_block(3, 3, 5));
    device.answer(raw_block(6, 3, 5)).answer(raw_block(9, 1, 5));
    callback_calls.clear();
    refuse_after = 0;
    SetPreBufferRead(pre_read);

    BYTE line[3];
    for (DWORD l = 0; l < 10; ++l) {
        ASSERT_EQ(scanner().Get_Scan_Line(line, 0), 1) << "line " << l;
        EXPECT_EQ(line[0], positional(l, 0));
        EXPECT_EQ(line[2], positional(l, 2));
    }
    EXPECT_DEVICE_DONE(device);
    // Asked before every block but the scan's first, with the block's line count.
    EXPECT_EQ(callback_calls, (std::vector<long>{3, 3, 1}));
    EXPECT_EQ(read_lengths(device), (std::vector<size_t>{23, 23, 23, 13}));

    // The device has nothing more to send: no line, and no read.
    EXPECT_EQ(scanner().Get_Scan_Line(line, 0), 0);
    EXPECT_EQ(read_lengths(device).size(), 4u);
}

TEST_F(Reading, ARefusedBlockCancelsTheDeviceScan)
{
    stage_reader({5, 5, 9, 3, 3});
    device.answer(raw_block(0, 3, 5));
    device.expect({0x1E, 0x18}, "cancel").answer({0x00}, "cancel reply");
    callback_calls.clear();
    refuse_after = 1;
    SetPreBufferRead(pre_read);

    BYTE line[5];
    EXPECT_EQ(scanner().Get_Scan_Line(line, 0), 0);
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(Interpreter_Error, iecCancelScan);
    EXPECT_EQ(callback_calls, (std::vector<long>{3}));
    EXPECT_EQ(clock.sleeps(), (std::vector<std::uint32_t>{1000}));
}

TEST_F(Reading, RoundingLinesAreReadAndDroppedAsSoonAsOnlyTheyRemain)
{
    // The pipeline takes 8 lines; the device sends 11 (rounded up by 3) in blocks of 4.
    stage_reader({4, 4, 11, 4, 2, 3});
    device.answer(raw_block(0, 4, 4)).answer(raw_block(4, 4, 4)).answer(raw_block(8, 3, 4));
    callback_calls.clear();
    refuse_after = 0;
    SetPreBufferRead(pre_read);

    BYTE line[4];
    ASSERT_EQ(scanner().Get_Scan_Line(line, 0), 1);
    // All three blocks are in after the first line; the drain does not ask the host.
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(callback_calls, (std::vector<long>{4}));
    for (DWORD l = 1; l < 8; ++l) {
        ASSERT_EQ(scanner().Get_Scan_Line(line, 0), 1);
        EXPECT_EQ(line[0], positional(l, 0));
    }
    EXPECT_EQ(scanner().Get_Scan_Line(line, 0), 0);
    EXPECT_EQ(read_lengths(device).size(), 3u);
}

TEST_F(Reading, AFailedRefillFailsTheLine)
{
    stage_reader({4, 4, 8, 4, 1});
    device.answer(raw_block(0, 4, 4)).fail();
    BYTE line[4];
    for (int l = 0; l < 4; ++l) ASSERT_EQ(scanner().Get_Scan_Line(line, 0), 1);
    EXPECT_EQ(scanner().Get_Scan_Line(line, 0), 0);
}

// Feeder page: S lines to hand over, the device's own total, blocks of PB lines.
class FeederReading : public PipelineTest {
protected:
    void stage_feeder(DWORD send, DWORD device_total, WORD block)
    {
        stage_reader({4, 4, send, block, 1});
        set_feeder_page_lines({.to_read = device_total,
                               .to_send = send,
                               .block_lines = block,
                               .motor_sn = 3,
                               .motor_rn = 8});
        stage_feeder_buffer(block * 4 + 8);
    }
};

TEST_F(FeederReading, APageLongerThanTheAreaIsReadToItsEndAndDiscarded)
{
    stage_feeder(4, 12, 4);
    device.answer(raw_block(0, 4, 4)).answer(raw_block(4, 4, 4)).answer(raw_block(8, 4, 4));
    BYTE line[4];
    for (DWORD l = 0; l < 4; ++l) {
        ASSERT_EQ(scanner().Get_Scan_Line(line, 1), 1);
        EXPECT_EQ(line[0], positional(l, 0));
    }
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(Transfer_Info.CurrentReadLineFrScn, 12u);
    EXPECT_EQ(Transfer_Info.CurrentSendLineToApp, 4u);
}

TEST_F(FeederReading, LinesAfterThePageEndAreWhiteAndTheDeviceIsStoppedOnce)
{
    // The page ends at step 16: 16 / 8 * 3 = 6 lines. The area is 12 lines, the device
    // would send 16.
    stage_feeder(12, 16, 4);
    device.answer(raw_block(0, 4, 4)).answer(raw_block(4, 4, 4, 0x40, 16));
    device.expect({0x1E, 0x28}, "stop").answer({0x00}, "stop reply");
    BYTE line[4];
    for (DWORD l = 0; l < 12; ++l) {
        ASSERT_EQ(scanner().Get_Scan_Line(line, 1), 1) << "line " << l;
        const BYTE expected = l < 6 ? positional(l, 0) : 0xFF;
        EXPECT_EQ(line[0], expected) << "line " << l;
    }
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(Transfer_Info.Include_Line, 6);
    EXPECT_EQ(Transfer_Info.SendStopCmd, 1);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::uint32_t>{100, 50}));
}

TEST_F(FeederReading, NothingStopsADeviceThatSentItsLastBlock)
{
    // The device sends 8 lines, two full blocks; the page ends at step 16 (6 lines), in the
    // last one. The device is done by then: no stop, no wait for its answer.
    stage_feeder(8, 8, 4);
    device.answer(raw_block(0, 4, 4)).answer(raw_block(4, 4, 4, 0x40, 16));
    BYTE line[4];
    for (DWORD l = 0; l < 8; ++l) {
        ASSERT_EQ(scanner().Get_Scan_Line(line, 1), 1) << "line " << l;
        EXPECT_EQ(line[0], l < 6 ? positional(l, 0) : 0xFF) << "line " << l;
    }
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(clock.sleeps(), std::vector<std::uint32_t>{});
}

TEST_F(FeederReading, TrailerBitsLatchCancelAndError)
{
    stage_feeder(8, 8, 4);
    device.answer(raw_block(0, 4, 4, 0xA0)).answer(raw_block(4, 4, 4, 0x00));
    BYTE line[4];
    for (DWORD l = 0; l < 8; ++l) ASSERT_EQ(scanner().Get_Scan_Line(line, 1), 1);
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(scanner().Cancel_Request, 1);
    EXPECT_EQ(scanner().Error_Request, 1);
}

}  // namespace
