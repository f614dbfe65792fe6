// Captures stream blocks of the programmed size with their trailers, lines of the
// programmed window, depth, averaging and channel selection.
#include <gtest/gtest.h>

#include "capture.h"
#include "emulator/emulator.h"

namespace quorvel::emu::test {
namespace {

// The stream expected for one programmed capture. The blocks must add up to capture.lines, as 4 +
// 4 + 2 = 10 does in the first case, because the test expects nothing after the last one.
struct Layout {
    const char* name;
    Capture capture;
    std::size_t line_bytes;
    std::vector<std::uint32_t> blocks;  // lines per block
};

TEST(EmulatorCapture, BlockLayoutFollowsTheProgrammedBlocks)
{
    auto cap = [](std::uint16_t start, std::uint16_t end, std::uint32_t lines, std::uint8_t format,
                  std::uint8_t drive, std::uint16_t lc) {
        Capture c;
        c.start = start, c.end = end, c.lines = lines, c.format = format, c.drive = drive, c.lc = lc;
        return c;
    };
    // Line bytes are the pixels left after scaling, times channels, times bytes per sample:
    // columns 100 to 164 give 64 x 3 x 2 = 384. The 1-bit case has 130 columns, and the integer
    // division 130 / 8 makes 16 bytes, with no byte for the two columns over. A last block holds
    // just the lines that remain, without padding.
    const Layout cases[] = {
        {"16-bit colour, blocks of 4", cap(100, 164, 10, 0x00, 0x02, 4), 64 * 3 * 2, {4, 4, 2}},
        {"8-bit colour, 2 to 1, one block", cap(0, 128, 7, 0x11, 0x02, 7), 64 * 3, {7}},
        {"8-bit green, 4 to 3", cap(0, 384, 5, 0xA1, 0x2A, 2), 288, {2, 2, 1}},
        {"1-bit red", cap(6, 136, 3, 0x03, 0x1B, 3), 130 / 8, {3}},
        {"16-bit colour, 8 to 1", cap(0, 1024, 9, 0x30, 0x01, 3), 128 * 3 * 2, {3, 3, 3}},
        {"block size 0 means one block", cap(0, 16, 5, 0x01, 0x03, 0), 16 * 3, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Emulator device;
        Host host(device);
        program(host, c.capture);
        // These two bytes start the stream: the next read returns image data at once, with no
        // acknowledgement in front.
        ASSERT_TRUE(host.w({0x1E, 0x47}));
        for (std::uint32_t lines : c.blocks) {
            Bytes block = host.r(lines * c.line_bytes + 8);
            ASSERT_EQ(block.size(), lines * c.line_bytes + 8) << device.log().print();
            EXPECT_EQ(Bytes(block.end() - 8, block.end()), Bytes(8, 0)) << "stationary capture, no flags";
        }
        EXPECT_FALSE(device.scanning());
        EXPECT_TRUE(host.r(1).empty()) << "nothing after the last block";
    }
}

TEST(EmulatorCapture, PatternSamplesEncodeTheirPlace)
{
    DeviceConfig config;
    config.source = ImageSource::pattern;
    Emulator device(config);
    Host host(device);
    Capture c;
    c.format = 0x01;  // 8 bits
    c.lines = 70, c.lc = 70;
    program(host, c);
    ASSERT_TRUE(host.w({0x1E, 0x47}));
    Bytes data = host.r(70 * 64 * 3 + 8);
    ASSERT_FALSE(data.empty());
    for (std::uint32_t line : {0u, 5u, 66u})
        for (std::uint32_t ch = 0; ch < 3; ++ch)
            EXPECT_EQ(data[line * 192 + 10 * 3 + ch], 64 * ch + line % 64);

    // 16 bits single blue: one sample per pixel carrying channel 2, line and pixel.
    c.format = 0x00, c.drive = 0x4B, c.lines = 2, c.lc = 2;
    // The first capture has to be read to its end before this, or these commands would arrive
    // during a stream.
    program(host, c);
    ASSERT_TRUE(host.w({0x1E, 0x47}));
    data = host.r(2 * 64 * 2 + 8);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(le16(&data[(64 + 7) * 2]), ScanStream::pattern_sample(1, 7, 2));
}

TEST(EmulatorCapture, CancelAndStopEndTheStream)
{
    for (std::uint8_t code : {0x18, 0x28}) {
        Emulator device;
        Host host(device);
        program(host, Capture{});
        ASSERT_TRUE(host.w({0x1E, 0x47}));
        ASSERT_EQ(host.r(4 * 384 + 8).size(), 4u * 384 + 8);
        EXPECT_TRUE(device.scanning());
        EXPECT_EQ(host.plain(code, 1), Bytes{kAck});
        EXPECT_FALSE(device.scanning());
        EXPECT_TRUE(host.r(384).empty());
        // Counted after both the command and the empty read, so the two together leave one entry.
        EXPECT_TRUE(device.log().errors().size() == 1) << device.log().print();
    }
}

// A status request still gets its 2-byte answer here, but the stream ends with it and the log
// records one error.
TEST(EmulatorCapture, CommandDuringAStreamIsAProtocolError)
{
    Emulator device;
    Host host(device);
    program(host, Capture{});
    ASSERT_TRUE(host.w({0x1E, 0x47}));
    EXPECT_EQ(host.status().size(), 2u);
    EXPECT_FALSE(device.scanning());
    ASSERT_EQ(device.log().errors().size(), 1u);
    EXPECT_NE(device.log().errors()[0].find("capture abandoned"), std::string::npos);
}

TEST(EmulatorCapture, MovingCaptureCountsStepsInTheTrailer)
{
    Emulator device;
    Host host(device);
    // Constant speed: 16 micro-steps of 72 us per step, i.e. 1152 us per step; with a line
    // time of 3072 us and ratio 3:8 that is one line per 8/3 steps.
    host.acked(0x84, {4, 0x00, 0x00, 0x01, 0x02, 2, 0, 0, 72, 0}, 1);
    Bytes control(12, 0);
    // 208 steps in all: 128 before reading starts, then 30 lines x 8/3 = 80 steps.
    put32(&control[0], 128 + 80), put16(&control[4], 128);
    control[10] = 0x08;
    host.acked(0x01, control, 1);
    // Line time and ratio stay at Capture's defaults, so the 40 and 80 below depend on them.
    Capture c;
    c.lines = 30, c.lc = 15, c.read_mode = 0xA0, c.format = 0x01;
    program(host, c);
    ASSERT_TRUE(host.w({0x1E, 0x47}));
    Bytes first = host.r(15 * 192 + 8);
    Bytes second = host.r(15 * 192 + 8);
    ASSERT_FALSE(second.empty()) << device.log().print();
    // Byte 4 of the 8-byte trailer counts steps since reading began, without the 128 skipped, and
    // runs on from block to block.
    EXPECT_EQ(first[first.size() - 4], 40) << "15 lines of 8/3 steps";
    EXPECT_EQ(second[second.size() - 4], 80);
    EXPECT_TRUE(device.carriage_away() || device.motor_busy());
    device.advance_ms(5000);
    EXPECT_FALSE(device.carriage_away()) << "read mode 0x20 brings the carriage home";
    // The counter adds up both directions: 208 steps out and 208 back make 416.
    EXPECT_EQ(device.step_counter(), 2u * 208);
}

TEST(EmulatorCapture, TheCarriageReturnsASpanInTheSameTimeAtEveryResolution)
{
    // Two inches at constant speed in sixteenth steps (config 0x08): a skip of 128 steps,
    // then 1472 read at the line ratio, each step taking line time x Sn / Rn.
    struct Case {
        const char* name;
        std::uint8_t sn, rn;
        std::uint32_t line_time;
    };
    const Case cases[] = {{"150 dpi", 3, 16, 3072}, {"1200 dpi", 3, 2, 12288}};
    std::uint32_t return_ms = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Emulator device;
        Host host(device);
        // At 150 dpi a step takes 3072 x 3 / 16 = 576 us, so 36 us a micro-step; at 1200 dpi it
        // takes 12288 x 3 / 2 = 18432 us, so 1152 us. The way out is 32 times slower at 1200 dpi,
        // yet the return must take the same time.
        const auto micro_us = static_cast<std::uint16_t>(k.line_time * k.sn / k.rn / 16);
        download(host, 4, kMotorTableAddress, {micro_us});
        motor(host, 1600, 128, 0x08);
        Capture c;
        c.sn = k.sn, c.rn = k.rn, c.line_time = k.line_time;
        // 1472 steps give 276 lines at 3/16 and 2208 at 3/2. Read mode 0x80 lacks the 0x20 bit, so
        // the carriage stays out until 0xFA sends it back.
        c.lines = 1472u * k.sn / k.rn, c.lc = 64, c.format = 0x01, c.read_mode = 0x80;
        ASSERT_EQ(capture_lines(host, c, 192).size(), c.lines * 192u) << device.log().print();
        EXPECT_DOUBLE_EQ(device.carriage_position(), 1600) << "full steps, whatever the line ratio";
        EXPECT_FALSE(device.motor_busy()) << "at constant speed the move ends with its last line";
        host.acked(0xFA, {}, 0);
        // Whole milliseconds are counted, so a return of 467.2 ms may come out as 467 or 468. The
        // limit ends the loop if the motor never stops.
        std::uint32_t ms = 0;
        while (device.motor_busy() && ms < 600000) device.advance_ms(1), ++ms;
        EXPECT_NEAR(ms, 1600 * 0.292, 1) << "292 us a step";
        EXPECT_FALSE(device.carriage_away());
        if (return_ms == 0) return_ms = ms;
        EXPECT_EQ(ms, return_ms);
    }
}

}  // namespace
}  // namespace quorvel::emu::test
