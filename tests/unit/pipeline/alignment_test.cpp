// Line-to-line alignment and the rest of the per-line pipeline, on tiny lines whose
// samples encode raw line, pixel and channel: value = 16 * line + 4 * pixel + channel.
#include <gtest/gtest.h>

#include <vector>

#include "raw_scan.h"

namespace {

constexpr DWORD kPixels = 2;

BYTE sample(DWORD line, DWORD pixel, DWORD channel)
{
    return BYTE(16 * line + 4 * pixel + channel);
}

// 8-bit colour lines of kPixels pixels: offset 3p + c holds sample(line, p, c).
BYTE colour_value(DWORD line, DWORD offset) { return sample(line, offset / 3, offset % 3); }

class Alignment : public PipelineTest {
protected:
    // Flatbed or feeder colour scan of `output_lines` lines at `sub_dpi`, all raw lines in
    // one device block.
    // With `start` the block plan places the area: lines it drops precede the rows.
    void stage_colour(DWORD sub_dpi, DWORD output_lines, BOOL feeder, BYTE bits = 8,
                      DWORD pixels = kPixels, DWORD start = 0)
    {
        param = stScanning_Param{};
        param.dwR_Sub = sub_dpi;
        param.bADF_Scan = feeder;
        param.SW_Ave_factor = 100000;
        set_single_channel(false);
        const DWORD line_bytes = 3 * pixels * bits / 8;
        set_line_widths(
            {.bits = bits, .l2l_pixels = pixels, .used_pixels = pixels, .used_bytes = line_bytes});
        set_host_lines(output_lines);
        scanner().L2L_Setup(param);
        if (start) {
            param.dwS_Sub = start;
            param.dwA_Sub = param.dwA_Sub_ADF = output_lines;
            param.bTgSn = 3;
            param.bTgRn = 8;
            feeder ? scanner().Adf_Plan_Blocks(param) : scanner().Plan_Blocks(param);
        }
        raw_lines = output_lines + L2L_Info.Total_L2L_Line_no;
        stage_reader({line_bytes, line_bytes, raw_lines, WORD(raw_lines), 1});
        ASSERT_EQ(scanner().L2L_Alloc(), 1);
        if (feeder) {
            set_feeder_page_lines(
                {.to_read = raw_lines, .to_send = raw_lines, .block_lines = WORD(raw_lines)});
            stage_feeder_buffer(raw_lines * line_bytes + 8);
        }
    }

    std::vector<BYTE> next_line()
    {
        std::vector<BYTE> line(Scan_Info.byte_L2L_per_line);
        EXPECT_EQ(scanner().Process_Scan_Line(param, line.data()), 1);
        line.resize(Scan_Info.byte_use_per_line);
        return line;
    }

    stScanning_Param param{};
    DWORD raw_lines = 0;
};

TEST_F(Alignment, FlatbedOutputLineTakesItsChannelsFromThreeRawLines)
{
    // 300 dpi: rows 4 lines apart, so output line k is red of k, green of k+4, blue of k+8.
    stage_colour(300, 4, 0);
    EXPECT_EQ(L2L_Info.L1_to_L6, 8);
    EXPECT_EQ(L2L_Info.L3_to_L6, 4);
    EXPECT_EQ(raw_lines, 12u);
    device.answer(raw_block(0, 12, 6, 0, 0, colour_value));

    for (DWORD k = 0; k < 4; ++k) {
        std::vector<BYTE> expected;
        for (DWORD p = 0; p < kPixels; ++p)
            expected.insert(expected.end(),
                            {sample(k, p, 0), sample(k + 4, p, 1), sample(k + 8, p, 2)});
        EXPECT_EQ(next_line(), expected) << "output line " << k;
    }
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Alignment, RowsBetweenLinesAreInterpolated)
{
    // The rows lie 4/3 lines apart at 100 dpi and 8/3 at 200. Red of raw line k stays; green
    // and blue lie between two raw lines, and a raw line's samples are 16 above the line
    // before: at 100 dpi green is 1/3 past line k+1 (+5) and blue 2/3 past k+2 (+11), at 200
    // green 2/3 past k+2 (+11) and blue 1/3 past k+5 (+5).
    struct Case {
        DWORD dpi;
        DWORD raw_lines;
        DWORD green_line, green_plus, blue_line, blue_plus;
    };
    for (const Case& c : {Case{100, 3, 1, 5, 2, 11}, Case{200, 6, 2, 11, 5, 5}}) {
        ScriptedDevice lines;
        lines.connect();
        stage_colour(c.dpi, 2, 0);
        ASSERT_EQ(raw_lines, c.raw_lines + 2) << c.dpi << " dpi";
        lines.answer(raw_block(0, raw_lines, 6, 0, 0, colour_value));
        for (DWORD k = 0; k < 2; ++k) {
            std::vector<BYTE> expected;
            for (DWORD p = 0; p < kPixels; ++p)
                expected.insert(expected.end(),
                                {sample(k, p, 0), BYTE(sample(k + c.green_line, p, 1) + c.green_plus),
                                 BYTE(sample(k + c.blue_line, p, 2) + c.blue_plus)});
            EXPECT_EQ(next_line(), expected) << c.dpi << " dpi, output line " << k;
        }
        EXPECT_DEVICE_DONE(lines);
        scanner().Free_Scan_Buffers();
        scanner().L2L_Free();
    }
}

TEST_F(Alignment, RowsBetweenLinesAreInterpolatedOnSixteenBits)
{
    // A feeder line at 100 dpi, the rows in reverse order and the pixels mirrored. The high
    // byte of a raw sample is 3 x its line and the low byte its offset in the raw line: the
    // row that sees the paper first comes from raw line 0 (high byte 0), the middle one 1/3
    // of the way from line 1 to 2 (4), the last one 2/3 of the way from line 2 to 3 (8).
    stage_colour(100, 1, 1, 16);
    auto value = [](DWORD line, DWORD offset) { return offset % 2 ? BYTE(3 * line) : BYTE(offset); };
    device.answer(raw_block(0, 4, 12, 0, 0, value));
    // Raw pixel 1 (offsets 6 to 11) first, then raw pixel 0, each as red, green, blue.
    const std::vector<BYTE> expected = {6, 8, 8, 4, 10, 0, 0, 8, 2, 4, 4, 0};
    EXPECT_EQ(next_line(), expected);
}

TEST_F(Alignment, LinesBeforeTheStartPrecedeTheRows)
{
    // Line 2 of a group of three: two raw lines are dropped, then output line k takes the
    // row that sees the area first from raw line k+2 and the middle row from k+6. The
    // feeder counts the dropped lines as read.
    for (const BOOL feeder : {0, 1}) {
        ScriptedDevice lines;
        lines.connect();
        stage_colour(300, 2, feeder, 8, kPixels, 2);
        ASSERT_EQ(raw_lines, 12u);
        lines.answer(raw_block(0, 12, 6, 0, 0, colour_value));
        const DWORD first_row = feeder ? 2 : 0;
        const DWORD pixel = feeder ? kPixels - 1 : 0;
        for (DWORD k = 0; k < 2; ++k) {
            const std::vector<BYTE> line = next_line();
            EXPECT_EQ(line[first_row], sample(k + 2, pixel, first_row)) << "feeder " << feeder;
            EXPECT_EQ(line[1], sample(k + 6, pixel, 1)) << "feeder " << feeder;
        }
        if (feeder) {
            EXPECT_EQ(Transfer_Info.L2L_Row, 12u);
        }
        EXPECT_DEVICE_DONE(lines);
        scanner().Free_Scan_Buffers();
        scanner().L2L_Free();
    }
}

TEST_F(Alignment, FeederLinesAreMirroredAndTheirRowOrderReversed)
{
    // The feeder's blue row sees the paper first: output red comes from raw line k+8 and
    // blue from raw line k, with the pixels in mirror order.
    stage_colour(300, 2, 1);
    device.answer(raw_block(0, 10, 6, 0, 0, colour_value));
    for (DWORD k = 0; k < 2; ++k) {
        std::vector<BYTE> expected;
        for (DWORD p = 0; p < kPixels; ++p) {
            const DWORD q = kPixels - 1 - p;
            expected.insert(expected.end(),
                            {sample(k + 8, q, 0), sample(k + 4, q, 1), sample(k, q, 2)});
        }
        EXPECT_EQ(next_line(), expected) << "output line " << k;
    }
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Alignment, SixteenBitSamplesKeepBothBytes)
{
    stage_colour(150, 2, 0, 16);  // rows 2 lines apart
    // Sample bytes: low byte 16 * line + 4 * pixel + channel, high byte 0x80 + line.
    auto value = [](DWORD line, DWORD offset) {
        const DWORD s = offset / 2;
        return offset % 2 ? BYTE(0x80 + line) : sample(line, s / 3, s % 3);
    };
    device.answer(raw_block(0, 6, 12, 0, 0, value));
    for (DWORD k = 0; k < 2; ++k) {
        std::vector<BYTE> expected;
        for (DWORD p = 0; p < kPixels; ++p) {
            expected.insert(expected.end(), {sample(k, p, 0), BYTE(0x80 + k)});
            expected.insert(expected.end(), {sample(k + 2, p, 1), BYTE(0x80 + k + 2)});
            expected.insert(expected.end(), {sample(k + 4, p, 2), BYTE(0x80 + k + 4)});
        }
        EXPECT_EQ(next_line(), expected) << "output line " << k;
    }
}

TEST_F(Alignment, RingsRotateByPointer)
{
    stage_colour(1200, 1, 0);  // rows 16 lines apart
    EXPECT_EQ(L2L_Info.L1_to_L6, 32);
    EXPECT_EQ(L2L_Info.L3_to_L6, 16);
    EXPECT_EQ(L2L_Info.Total_L2L_Line_no, 32);
    std::vector<LPBYTE> before(scanner().L1, scanner().L1 + 32);
    scanner().L2L_Rotate();
    for (int i = 0; i < 31; ++i) EXPECT_EQ(scanner().L1[i], before[i + 1]);
    EXPECT_EQ(scanner().L1[31], before[0]);
}

TEST_F(Alignment, BelowSeventyFiveDpiLinesPassUnaligned)
{
    stage_colour(50, 2, 0);
    EXPECT_EQ(L2L_Info.Total_L2L_Line_no, 0);
    device.answer(raw_block(0, 2, 6, 0, 0, colour_value));
    EXPECT_EQ(next_line(), (std::vector<BYTE>{0x00, 0x01, 0x02, 0x04, 0x05, 0x06}));
    EXPECT_EQ(next_line(), (std::vector<BYTE>{0x10, 0x11, 0x12, 0x14, 0x15, 0x16}));
}

TEST_F(Alignment, NoiseFilterLooksOneLineAhead)
{
    // With the filter on, the first line needs two raw lines beyond the priming, every
    // later one one, and the last none. One raw line per device block makes each visible.
    stage_colour(75, 3, 0, 8, 5);  // the narrowest line the filter takes
    set_noise_filter({4, 3, 7, 10}, 30000);
    scanner().Free_Scan_Buffers();
    stage_reader({15, 15, 5, 1, 1});
    for (DWORD l = 0; l < 5; ++l) device.answer(raw_block(l, 1, 15));
    const size_t reads_per_call[] = {2 + 2, 1, 0};
    size_t reads = 0;
    for (size_t call = 0; call < 3; ++call) {
        next_line();
        const size_t now = read_lengths(device).size();
        EXPECT_EQ(now - reads, reads_per_call[call]) << "call " << call;
        reads = now;
    }
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(IC_Row, 4u);
}

TEST_F(Alignment, FeederLinesAfterThePageEndAreWhite)
{
    // 75 dpi: rows one line apart, output line k from raw lines k, k+1, k+2. The page ends
    // at raw line 4 (step 4 at one step per line): the reader hands raw lines 4 and 5 over
    // white, so output lines 0 and 1 lie on the page and 2 and 3 after it.
    stage_colour(75, 4, 1);
    // The device would send more; one motor step per line.
    set_feeder_page_lines({.to_read = raw_lines + 2,
                           .to_send = raw_lines,
                           .block_lines = WORD(raw_lines),
                           .motor_sn = 1,
                           .motor_rn = 1});
    device.answer(raw_block(0, raw_lines, 6, 0x40, 4, colour_value));
    device.expect({0x1E, 0x28}, "stop").answer({0x06}, "stop reply");
    for (DWORD k = 0; k < 4; ++k) {
        std::vector<BYTE> expected(6, 0xFF);
        if (k < 2) {
            expected.clear();
            for (DWORD p = 0; p < kPixels; ++p) {
                const DWORD q = kPixels - 1 - p;
                expected.insert(expected.end(),
                                {sample(k + 2, q, 0), sample(k + 1, q, 1), sample(k, q, 2)});
            }
        }
        EXPECT_EQ(next_line(), expected) << "output line " << k;
    }
    EXPECT_EQ(Transfer_Info.Include_Line, 4);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Alignment, SingleChannelScansDropTheLinesBeforeTheirRow)
{
    struct Case {
        BYTE colour;
        BOOL feeder;
        WORD dropped;
        DWORD dpi = 600;
    };
    // At 600 dpi the rows lie 8 lines apart, at 200 dpi 8/3 and at 100 dpi 4/3: the nearest
    // line. The device reads green for the colour codes.
    const Case cases[] = {{0x30, 0, 16},     {0x10, 0, 0},      {0x20, 0, 8},     {0x00, 1, 8},
                          {0x10, 1, 16},     {0x30, 1, 0},      {0x13, 0, 8},     {0x12, 1, 8},
                          {0x20, 0, 3, 200}, {0x30, 0, 5, 200}, {0x20, 1, 1, 100}, {0x10, 1, 3, 100}};
    for (const Case& c : cases) {
        ScriptedDevice case_device;
        case_device.connect();
        param = stScanning_Param{};
        param.dwR_Sub = c.dpi;
        param.bADF_Scan = c.feeder;
        param.bC_Data_Host = c.colour;
        set_single_channel(true);
        set_line_widths({.bits = 8, .l2l_pixels = 4});
        scanner().L2L_Setup(param);
        EXPECT_EQ(L2L_Info.bDiscard_Line, c.dropped ? 1 : 0) << int(c.colour);
        EXPECT_EQ(L2L_Info.Total_L2L_Line_no, c.dropped) << int(c.colour);
        if (c.feeder) continue;

        scanner().Free_Scan_Buffers();
        stage_reader({4, 4, DWORD(c.dropped + 1), WORD(c.dropped + 1), 1});
        case_device.answer(raw_block(0, c.dropped + 1, 4));
        std::vector<BYTE> line(4);
        ASSERT_EQ(scanner().Process_Scan_Line(param, line.data()), 1);
        EXPECT_EQ(line[0], positional(c.dropped, 0)) << int(c.colour);
        EXPECT_DEVICE_DONE(case_device);
    }
}

TEST_F(Alignment, AnUnreadableLineFailsTheCall)
{
    stage_colour(75, 2, 0);
    device.fail();
    std::vector<BYTE> line(6);
    EXPECT_EQ(scanner().Process_Scan_Line(param, line.data()), 0);
}

}  // namespace
