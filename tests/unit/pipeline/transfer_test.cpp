// ESC G and FS G after the scan start: headers byte for byte, data blocks from a staged
// pipeline, the end and the cancel of a scan, and requests that come after the end.
#include <gtest/gtest.h>

#include <vector>

#include "raw_scan.h"

namespace {

using Buffer = std::vector<BYTE>;

constexpr DWORD kPixels = 8;

// Raw colour sample of raw line `line`: each channel tells line, pixel and channel.
BYTE raw_sample(DWORD line, DWORD pixel, DWORD channel)
{
    return BYTE(line * 32 + pixel * 3 + channel);
}
BYTE raw_value(DWORD line, DWORD offset) { return raw_sample(line, offset / 3, offset % 3); }

// At 75 dpi the colour rows lie one line apart: output line k is red of raw line k, green
// of k + 1 and blue of k + 2.
Buffer aligned_line(DWORD k)
{
    Buffer line;
    for (DWORD p = 0; p < kPixels; ++p)
        line.insert(line.end(),
                    {raw_sample(k, p, 0), raw_sample(k + 1, p, 1), raw_sample(k + 2, p, 2)});
    return line;
}

class Transfer : public PipelineTest {
protected:
    // What the scan start leaves for an 8-pixel flatbed scan of `lines` lines at 75 dpi:
    // geometry, alignment, block plan and reader buffers, the device scanning.
    void stage_scan(BYTE colour, BYTE bits, DWORD lines, BYTE line_counter, WORD block_lines = 0)
    {
        stScanning_Param p{};
        p.dwR_Sub = 75;
        p.dwA_Sub = lines;
        p.SW_Ave_factor = 100000;
        p.bC_Data = p.bC_Data_Host = colour;
        p.DataLen_Host = bits;
        p.LineCounter = line_counter;
        p.Threshold = 0x80;
        set_scanning_param(p);
        scanner().LastLine = 0;
        stScan_Info s = Scan_Info;
        s.ColorToSendToHost = 0;
        s.bit_scan = s.bit_use = 8;
        s.bit_host = bits;
        s.Mono_Merge = colour == 0x00;
        s.Mono_Discard_B = colour == 0x10 || colour == 0x20 || colour == 0x30;
        s.Color_Line = colour == 0x12;
        s.Mono_Extract_Color = colour;
        s.LineHandShake = line_counter == 0;
        s.pixel_to_L2L = s.pixel_to_use = s.pixel_to_host = kPixels;
        s.dot_to_L2L = s.dot_to_use = 3 * kPixels;
        s.dot_to_host = (s.Mono_Merge || s.Mono_Discard_B) ? kPixels : 3 * kPixels;
        s.byte_use_per_line = 3 * kPixels;
        s.byte_host_per_line = bits * s.dot_to_host / 8;
        set_scan_state(s);
        scanner().L2L_Setup(p);
        ASSERT_EQ(L2L_Info.Total_L2L_Line_no, 2);

        DWORD h = line_counter;
        if (s.LineHandShake) h = 1;
        else if (s.Color_Line) h = 3 * lines < line_counter ? lines : line_counter / 3;
        else if (h > lines) h = lines;
        const WORD last = WORD(lines % h ? lines % h : h);
        stage_host_blocks({.blocks = (lines - 1) / h + 1,
                           .lines = lines,
                           .block_lines = WORD(h),
                           .last_block_lines = last,
                           .block_bytes = h * s.byte_host_per_line,
                           .last_block_bytes = last * s.byte_host_per_line,
                           .line_mode = bool(s.LineHandShake),
                           .line_sequential = bool(s.Color_Line)});

        // Every raw line in one device block unless the test asks for smaller blocks.
        raw_lines = lines + 2;
        const WORD block = block_lines ? block_lines : WORD(raw_lines);
        stage_reader({3 * kPixels, 3 * kPixels, raw_lines, block, raw_lines / block});
        ASSERT_EQ(scanner().L2L_Alloc(), 1);
    }

    void queue_raw_lines()
    {
        device.answer(raw_block(0, raw_lines, 3 * kPixels, 0, 0, raw_value), "raw lines");
    }

    // The header as the host receives it: exactly the length the dispatcher checks.
    Buffer header(BYTE prefix)
    {
        const DWORD length = scanner().Scan_Transfer_Length(prefix, 1);
        Buffer b(length + 8, 0xEE);
        const BOOL ok = prefix == 0x1B ? scanner().ESC_G(b.data(), 1) : scanner().FS_G(b.data(), 1);
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(Buffer(b.begin() + length, b.end()), Buffer(8, 0xEE));
        b.resize(length);
        return b;
    }

    // The data block as the host receives it: exactly the length the dispatcher checks.
    Buffer data(BYTE prefix, BOOL expect = 1)
    {
        const DWORD length = scanner().Scan_Transfer_Length(prefix, 2);
        Buffer b(length + 8, 0xEE);
        const BOOL ok = prefix == 0x1B ? scanner().ESC_G(b.data(), 2) : scanner().FS_G(b.data(), 2);
        EXPECT_EQ(ok, expect);
        // Nothing is written past the announced length.
        EXPECT_EQ(Buffer(b.begin() + length, b.end()), Buffer(8, 0xEE));
        b.resize(length);
        return b;
    }

    void expect_scan_released()
    {
        EXPECT_EQ(Scan_Info.Scan_In_Progress, 0);
        EXPECT_EQ(scanner().DataBuffer, nullptr);
        EXPECT_EQ(Scan_Info.SmallDataBuffer, nullptr);
        EXPECT_EQ(scanner().image_data, nullptr);
        EXPECT_EQ(scanner().L1, nullptr);
        EXPECT_EQ(L2L_Info.pbtemp, nullptr);
    }

    DWORD raw_lines = 0;
};

Buffer bytes(std::initializer_list<unsigned> values)
{
    return Buffer(values.begin(), values.end());
}

TEST_F(Transfer, BlockModeHeadersGiveLineBytesAndLinesAndMarkTheLastBlock)
{
    // 1000 lines of 2550 gray pixels, line counter 100.
    stage_host_blocks({.blocks = 10,
                       .block_lines = 100,
                       .last_block_lines = 100,
                       .block_bytes = 255000,
                       .last_block_bytes = 255000});
    for (int block = 1; block <= 10; ++block) {
        const BYTE status = block == 10 ? 0x22 : 0x02;
        EXPECT_EQ(header(0x1B), bytes({0x02, status, 0xF6, 0x09, 0x64, 0x00})) << "block " << block;
        EXPECT_EQ(Scan_Info.LineToReadFrBuffer, 100u);
    }
    EXPECT_EQ(scanner().LastLine, 1);
}

TEST_F(Transfer, BlockModeColourCodes)
{
    struct Case {
        BYTE colour, code;
    };
    const Case cases[] = {{0x13, 0x08}, {0x12, 0x08}, {0x10, 0x08}, {0x20, 0x04},
                          {0x30, 0x0C}, {0x00, 0x00}, {0x11, 0x00}};
    for (const Case& c : cases) {
        stScanning_Param param{};
        param.bC_Data_Host = c.colour;
        set_scanning_param(param);
        stage_host_blocks({.blocks = 2, .block_lines = 10, .block_bytes = 10 * 300});
        EXPECT_EQ(header(0x1B)[1], 0x02 | c.code) << int(c.colour);
    }
}

TEST_F(Transfer, LineSequentialHeaders)
{
    // Line mode: three headers per line, red, green, blue; the blue one of the last line
    // ends the scan. Each announces a third of the line.
    stage_host_blocks({.blocks = 2,
                       .block_bytes = 900,
                       .last_block_bytes = 900,
                       .line_mode = true,
                       .line_sequential = true});
    const BYTE status[6] = {0x0A, 0x06, 0x0E, 0x0A, 0x06, 0x2E};
    const DWORD lines_to_make[6] = {1, 0, 0, 1, 0, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(header(0x1B), bytes({0x02, status[i], 0x2C, 0x01})) << "header " << i;
        EXPECT_EQ(Scan_Info.LineToReadFrBuffer, lines_to_make[i]);
    }

    // Block mode with line counter 90: 30 lines a block, announced as 90 planes.
    stScanning_Param param{};
    param.bC_Data_Host = 0x12;
    set_scanning_param(param);
    stage_host_blocks({.blocks = 3,
                       .block_lines = 30,
                       .block_bytes = 30 * 900,
                       .last_block_bytes = 900,
                       .line_sequential = true});
    EXPECT_EQ(header(0x1B), bytes({0x02, 0x0A, 0x2C, 0x01, 90, 0x00}));
    EXPECT_EQ(Scan_Info.LineToReadFrBuffer, 30u);
}

TEST_F(Transfer, ExtendedHeaderOfFsG)
{
    // 250 lines in blocks of 100, 300 bytes a line.
    stage_host_blocks(
        {.blocks = 3, .lines = 250, .block_bytes = 30000, .last_block_bytes = 15000});
    EXPECT_EQ(header(0x1C), bytes({0x02, 0x02, 0x30, 0x75, 0, 0, 2, 0, 0, 0, 0x98, 0x3A, 0, 0}));
    EXPECT_EQ(Scan_Info.TotalBlockToSendToHost, 3u);  // FS G counts in its data requests

    // Line-sequential in line mode: each plane is a block.
    stage_host_blocks({.blocks = 250,
                       .lines = 250,
                       .block_bytes = 300,
                       .last_block_bytes = 300,
                       .line_mode = true,
                       .line_sequential = true});
    EXPECT_EQ(header(0x1C), bytes({0x02, 0x02, 100, 0, 0, 0, 0xED, 0x02, 0, 0, 100, 0, 0, 0}));
}

TEST_F(Transfer, AScanThatCouldNotStartReportsItInTheHeader)
{
    // Lamp warming up: no scan runs, the status is read from the device.
    scanner().Need_Warmup = 1;
    for (BYTE counter : {0, 1}) {
        set_line_mode(counter == 0);
        device.expect({0x1B, 0x03}, "status").answer({0x11, 0x00});
        const Buffer expected =
            counter == 0 ? bytes({0x02, 0x82, 0, 0}) : bytes({0x02, 0x82, 0, 0, 0, 0});
        EXPECT_EQ(header(0x1B), expected);
    }
    device.expect({0x1B, 0x03}, "status").answer({0x11, 0x00});
    EXPECT_EQ(header(0x1C), bytes({0x02, 0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Transfer, LineModeColourScan)
{
    stage_scan(0x13, 8, 3, 0);
    queue_raw_lines();
    set_line_counter(7);
    for (DWORD k = 0; k < 3; ++k) {
        const BYTE status = k == 2 ? 0x22 : 0x02;
        EXPECT_EQ(header(0x1B), bytes({0x02, status, 24, 0}));
        EXPECT_EQ(data(0x1B), aligned_line(k)) << "line " << k;
    }
    EXPECT_DEVICE_DONE(device);
    expect_scan_released();
    EXPECT_EQ(ESC_CMD.bLineCounter, 0);

    // After the end: nothing to send and nothing touched.
    Buffer b(64, 0xEE);
    EXPECT_EQ(scanner().Scan_Transfer_Length(0x1B, 1), 0u);
    EXPECT_EQ(scanner().ESC_G(b.data(), 1), 0);
    EXPECT_EQ(scanner().ESC_G(b.data(), 2), 0);
    EXPECT_EQ(scanner().FS_G(b.data(), 1), 0);
    EXPECT_EQ(scanner().FS_G(b.data(), 2), 0);
    EXPECT_EQ(b, Buffer(64, 0xEE));
}

TEST_F(Transfer, BlockModeGrayAndOneBitScans)
{
    struct Case {
        BYTE colour, bits;
    };
    const Case cases[] = {{0x00, 8}, {0x20, 8}, {0x30, 8}, {0x00, 1}, {0x10, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "colour " << int(c.colour) << " bits " << int(c.bits));
        stage_scan(c.colour, c.bits, 5, 2);
        queue_raw_lines();
        Buffer image;
        for (int block = 0; block < 3; ++block) {
            const Buffer h = header(0x1B);
            const BYTE lines = block < 2 ? 2 : 1;
            EXPECT_EQ(h[4], lines);
            EXPECT_EQ(h[2], Scan_Info.byte_host_per_line);
            EXPECT_EQ(h[1] & 0x20, block == 2 ? 0x20 : 0);
            const Buffer d = data(0x1B);
            EXPECT_EQ(d.size(), lines * Scan_Info.byte_host_per_line);
            image.insert(image.end(), d.begin(), d.end());
        }
        EXPECT_DEVICE_DONE(device);
        expect_scan_released();

        Buffer expected;
        for (DWORD k = 0; k < 5; ++k) {
            const Buffer rgb = aligned_line(k);
            Buffer gray;
            for (DWORD p = 0; p < kPixels; ++p) {
                const BYTE* px = &rgb[3 * p];
                if (c.colour == 0x00) gray.push_back(BYTE((px[0] + 3 * px[1] + px[2]) / 5));
                else gray.push_back(px[c.colour == 0x10 ? 0 : c.colour == 0x20 ? 1 : 2]);
            }
            if (c.bits == 1) {
                BYTE bits = 0;
                for (DWORD p = 0; p < kPixels; ++p)
                    if (gray[p] >= 0x80) bits |= BYTE(0x80 >> p);
                gray = {bits};
            }
            expected.insert(expected.end(), gray.begin(), gray.end());
        }
        EXPECT_EQ(image, expected);
    }
}

TEST_F(Transfer, LineSequentialColourSendsEachLineAsThreePlanes)
{
    for (BYTE prefix : {0x1B, 0x1C}) {
        for (BYTE counter : {0, 6}) {
            SCOPED_TRACE(testing::Message()
                         << "prefix " << int(prefix) << " line counter " << int(counter));
            stage_scan(0x12, 8, 2, counter);
            queue_raw_lines();
            Buffer image;
            if (prefix == 0x1C) header(prefix);
            int blocks = 0;
            while (Scan_Info.Scan_In_Progress) {
                if (prefix == 0x1B) header(prefix);
                Buffer d = data(prefix);
                if (prefix == 0x1C) {
                    EXPECT_EQ(d.back(), 0x00);
                    d.pop_back();
                }
                image.insert(image.end(), d.begin(), d.end());
                ++blocks;
            }
            EXPECT_EQ(blocks, counter == 0 ? 6 : 1);
            Buffer expected;
            for (DWORD k = 0; k < 2; ++k) {
                const Buffer rgb = aligned_line(k);
                for (DWORD c = 0; c < 3; ++c)
                    for (DWORD p = 0; p < kPixels; ++p) expected.push_back(rgb[3 * p + c]);
            }
            EXPECT_EQ(image, expected);
            EXPECT_DEVICE_DONE(device);
        }
    }
}

TEST_F(Transfer, FsGFollowsEachBlockWithItsStatus)
{
    stage_scan(0x13, 8, 3, 2);
    queue_raw_lines();
    EXPECT_EQ(header(0x1C), bytes({0x02, 0x02, 48, 0, 0, 0, 1, 0, 0, 0, 24, 0, 0, 0}));
    Buffer first = data(0x1C);
    ASSERT_EQ(first.size(), 49u);
    EXPECT_EQ(first.back(), 0x00);
    Buffer expected = aligned_line(0);
    const Buffer second_line = aligned_line(1);
    expected.insert(expected.end(), second_line.begin(), second_line.end());
    EXPECT_EQ(Buffer(first.begin(), first.end() - 1), expected);

    // The device asked to cancel in a trailer: the status says so, the scan goes on.
    scanner().Cancel_Request = 1;
    Buffer last = data(0x1C);
    ASSERT_EQ(last.size(), 25u);
    EXPECT_EQ(last.back(), 0x10);
    EXPECT_EQ(Buffer(last.begin(), last.end() - 1), aligned_line(2));
    expect_scan_released();
}

TEST_F(Transfer, FsGDeviceErrorCancelsTheScan)
{
    stage_scan(0x13, 8, 4, 0);
    queue_raw_lines();
    header(0x1C);
    scanner().Error_Request = 1;
    scanner().Cancel_Request = 1;
    device.expect({0x1E, 0x18}, "cancel").answer({0x00}, "cancel reply");
    device.expect({0x1E, 0x55}, "error cancel").answer({0x06}, "ack");
    const Buffer d = data(0x1C);
    EXPECT_EQ(d.back(), 0x80);
    EXPECT_EQ(Buffer(d.begin(), d.end() - 1), aligned_line(0));
    EXPECT_DEVICE_DONE(device);
    expect_scan_released();
    Buffer b(64);
    EXPECT_EQ(scanner().FS_G(b.data(), 2), 0);
}

TEST_F(Transfer, CancelTellsTheDeviceAndReleasesTheScan)
{
    stage_scan(0x13, 8, 4, 0);
    queue_raw_lines();
    header(0x1B);
    data(0x1B);
    device.expect({0x1E, 0x18}, "cancel").answer({0x42}, "ignored");
    EXPECT_EQ(scanner().End_Scan(0), 1);
    EXPECT_DEVICE_DONE(device);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::uint32_t>{1000}));
    expect_scan_released();
    // A second cancel finds no scan and leaves the device alone.
    EXPECT_EQ(scanner().End_Scan(0), 1);
    EXPECT_DEVICE_DONE(device);
}

TEST_F(Transfer, AFailedCancelKeepsTheScan)
{
    stage_scan(0x13, 8, 4, 0);
    queue_raw_lines();
    header(0x1B);
    data(0x1B);
    device.fail("cancel refused");
    EXPECT_EQ(scanner().End_Scan(0), 0);
    EXPECT_EQ(Scan_Info.Scan_In_Progress, 1);
    EXPECT_NE(scanner().DataBuffer, nullptr);
}

TEST_F(Transfer, AStartRefusesAnAreaNoSettingCouldGiveBeforeTellingTheDevice)
{
    // Values as the device's own parameter block may hold them when no host set an area.
    struct Case {
        const char* name;
        BYTE model, option;
        DWORD main, sub, x, y, width, length;
        bool accepted;
    } cases[] = {
        {"full flatbed area", 0, 0, 300, 300, 0, 0, 2550, 3514, true},
        {"wrapping width", 0, 0, 300, 300, 0, 0, 0x80000000u, 3514, false},
        {"no width", 0, 0, 300, 300, 0, 0, 0, 3514, false},
        {"wider than the line", 0, 0, 300, 300, 0, 0, 2551, 3514, false},
        {"offset past the line", 0, 0, 300, 300, 1, 0, 2550, 3514, false},
        {"offset inside", 0, 0, 300, 300, 1, 1, 2549, 3513, true},
        {"no length", 0, 0, 300, 300, 0, 0, 2550, 0, false},
        {"longer than the bed", 0, 0, 300, 300, 0, 0, 2550, 3515, false},
        {"offset past the bed", 0, 0, 300, 300, 0, 1, 2550, 3514, false},
        {"highest resolution", 0, 0, 1200, 2400, 0, 0, 10200, 28112, true},
        {"unserved sub-scan resolution", 0, 0, 1200, 75 * 32767u, 0, 0, 10200, 1, false},
        {"no main resolution", 0, 0, 0, 300, 0, 0, 8, 8, false},
        {"feeder page", 1, 1, 600, 600, 0, 0, 5100, 8408, true},
        {"longer than the page", 1, 1, 600, 600, 0, 0, 5100, 8409, false},
        {"feeder above 600 dpi", 1, 1, 600, 1200, 0, 0, 5100, 8, false},
    };
    for (const Case& c : cases) {
        ScriptedDevice local;
        local.connect();
        scanner().Scanner_Model = c.model;
        set_host_settings(host_settings({.source = c.option,
                                         .main_dpi = c.main,
                                         .sub_dpi = c.sub,
                                         .x = c.x,
                                         .y = c.y,
                                         .width = c.width,
                                         .length = c.length}));
        // An accepted area goes on to the parameter read, which fails here.
        if (c.accepted) local.expect({0x1E, 0x53}, "scan parameters").fail("parameter read");
        EXPECT_EQ(scanner().Start_Scan(1), 0) << c.name;
        EXPECT_DEVICE_DONE(local) << c.name;
        expect_scan_released();
    }
}

BOOL refuse(long) { return 0; }

TEST_F(Transfer, APreReadRefusalEndsTheScanWithAZeroedLine)
{
    // Blocks of one line: the second raw block is asked for and refused.
    stage_scan(0x13, 8, 3, 3, 1);
    device.answer(raw_block(0, 1, 24, 0, 0, raw_value));
    device.expect({0x1E, 0x18}, "cancel").answer({0x00});
    SetPreBufferRead(refuse);

    header(0x1B);
    const Buffer d = data(0x1B, 0);
    // The failed line's slot is zeroed; the rest of the block is not written.
    Buffer expected(24, 0x00);
    expected.resize(72, 0xEE);
    EXPECT_EQ(d, expected);
    EXPECT_EQ(Interpreter_Error, iecCancelScan);
    EXPECT_DEVICE_DONE(device);
    expect_scan_released();
    // Until the host reads the error, a data request succeeds with nothing.
    Buffer b(8, 0xEE);
    EXPECT_EQ(scanner().ESC_G(b.data(), 2), 1);
    EXPECT_EQ(b, Buffer(8, 0xEE));
}

}  // namespace
