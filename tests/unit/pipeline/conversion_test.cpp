// Line conversions and line statistics on tiny lines whose values can be checked by eye.
#include <gtest/gtest.h>

#include <vector>

#include "calibration/line_statistics.h"
#include "pipeline/conversion.h"
#include "plugin_fixture.h"
#include "scan_state.h"

namespace {

using Line = std::vector<BYTE>;

// Checks the line conversions and the statistics loops against results worked out by hand. Many
// conversions write their result into the line they read, so several checks compare only the front
// of the buffer, where the result lies. Sixteen-bit lines are built as low byte, then high byte,
// from values that must fit in 16 bits, since higher bits are dropped. The conversion tests share
// a fixture for the scanner and its line widths, while the statistics are plain functions on
// arrays.
Line le16(std::initializer_list<unsigned> values)
{
    Line out;
    for (unsigned v : values) {
        out.push_back(static_cast<BYTE>(v & 0xFF));
        out.push_back(static_cast<BYTE>(v >> 8));
    }
    return out;
}

class Conversion : public PluginTest {};

TEST_F(Conversion, MergeToGrayWeighsGreenThreeTimes)
{
    struct Case {
        BYTE r, g, b, gray;
    };
    // Gray is (r + 3g + b) / 5, rounded down: 0, 255, 0 gives 765 / 5 = 153, and 10, 20, 31 gives
    // 101 / 5 = 20. A lone red of 4 falls to 0.
    const Case cases[] = {
        {255, 255, 255, 255}, {0, 255, 0, 153}, {1, 1, 1, 1}, {10, 20, 31, 20}, {4, 0, 0, 0}};
    // All pixels in one line, converted in place: a write must never clobber unread input.
    Line line;
    for (const Case& c : cases) line.insert(line.end(), {c.r, c.g, c.b});
    Merge_To_Gray(Current_Scanning_Param, std::size(cases), 8, line.data(), line.data());
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(line[i], cases[i].gray) << "pixel " << i;
}

TEST_F(Conversion, MergeToGrayAtSixteenBits)
{
    // The white pixel sums to 5 * 65535 = 327675, which needs more than 16 bits before the
    // division. The second pixel gives 10001 / 5 = 2000 and the third 6 / 5 = 1.
    Line line = le16({65535, 65535, 65535, 1000, 2000, 3001, 0, 1, 3});
    Merge_To_Gray(Current_Scanning_Param, 3, 16, line.data(), line.data());
    EXPECT_EQ(Line(line.begin(), line.begin() + 6), le16({65535, 2000, 1}));
}

TEST_F(Conversion, MergeToGrayToOneBitLeavesBitsInInput)
{
    stScanning_Param param{};
    param.Threshold = 100;
    // Gray values 0, 153, 99, 100, 255, 20, 101, 0: bits 0 1 0 1 1 0 1 0.
    const BYTE gray[8] = {0, 153, 99, 100, 255, 20, 101, 0};
    Line line;
    // Equal channels make the merged gray equal to g, so the values around the threshold are
    // exact: 99 gives a 0 bit and 100 a 1 bit.
    for (BYTE g : gray) line.insert(line.end(), {g, g, g});
    Line output(8, 0xEE);
    Merge_To_Gray(param, 8, 1, line.data(), output.data());
    // The first pixel lands in the highest bit, so 01011010 reads as 0x5A.
    EXPECT_EQ(line[0], 0x5A);
    EXPECT_EQ(output, Line(std::begin(gray), std::end(gray)));
}

TEST_F(Conversion, ThresholdToBitsWritesWholeGroupsOnly)
{
    Line line = {127, 128, 0, 255, 200, 10, 128, 129};
    Threshold_To_Bits(8, 128, line.data(), line.data());
    EXPECT_EQ(line[0], 0x5B);

    // Twelve pixels hold one whole group of eight. The other four produce no output, so the second
    // byte keeps its 0xEE.
    Line twelve(12, 255);
    Line out = {0x00, 0xEE};
    Threshold_To_Bits(12, 128, twelve.data(), out.data());
    EXPECT_EQ(out, (Line{0xFF, 0xEE}));
}

TEST_F(Conversion, ExtractColorKeepsTheSelectedChannel)
{
    struct Case {
        BYTE code;
        BYTE channel;
    };
    // The code picks the channel: 0x10 the first, 0x30 the third, and 0x20, 0x00 and 0x13 the
    // middle one.
    const Case cases[] = {{0x10, 0}, {0x20, 1}, {0x00, 1}, {0x30, 2}, {0x13, 1}};
    for (const Case& c : cases) {
        // Sample value 10 * pixel + channel.
        Line line = {0, 1, 2, 10, 11, 12, 20, 21, 22};
        Extract_Color(line.data(), 3, c.code, 8);
        EXPECT_EQ(Line(line.begin(), line.begin() + 3),
                  (Line{c.channel, BYTE(10 + c.channel), BYTE(20 + c.channel)}))
            << "code " << int(c.code);

        Line wide = le16({0x100, 0x101, 0x102, 0x110, 0x111, 0x112});
        Extract_Color(wide.data(), 2, c.code, 16);
        EXPECT_EQ(Line(wide.begin(), wide.begin() + 4),
                  le16({0x100u + c.channel, 0x110u + c.channel}))
            << "code " << int(c.code);
    }
    // At a depth of 1 bit the call leaves the line as it was.
    Line one_bit = {1, 2, 3};
    Extract_Color(one_bit.data(), 1, 0x10, 1);
    EXPECT_EQ(one_bit, (Line{1, 2, 3}));
}

TEST_F(Conversion, PixelsToPlanes)
{
    Line line = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(scanner().Pixels_To_Planes(line.data(), 2), 1);
    EXPECT_EQ(line, (Line{1, 4, 2, 5, 3, 6}));

    // Sample c of pixel p moves to index 3c + p, so 0x110, the first sample of pixel 1, goes from
    // index 3 to index 1.
    Line wide = le16({0x100, 0x101, 0x102, 0x110, 0x111, 0x112, 0x120, 0x121, 0x122});
    EXPECT_EQ(scanner().Pixels_To_Planes_16(wide.data(), 3), 1);
    EXPECT_EQ(wide, le16({0x100, 0x110, 0x120, 0x101, 0x111, 0x121, 0x102, 0x112, 0x122}));
}

TEST_F(Conversion, SoftwareAveraging)
{
    stScanning_Param param{};
    // A factor of 50000 halves the line, and the used widths set below describe the halved result,
    // not the input.
    param.SW_Ave_factor = 50000;

    // Gray: pairs of samples.
    set_line_widths({.bits = 8, .used_pixels = 2, .used_bytes = 2});
    Line gray = {10, 13, 255, 254};
    EXPECT_EQ(scanner().SW_Average(param, gray.data()), 1);
    // (10 + 13) / 2 rounds down to 11 and (255 + 254) / 2 to 254. The last two bytes are leftover
    // input beyond the used width.
    EXPECT_EQ(gray, (Line{11, 254, 255, 254}));

    // Colour: pairs of pixels, channel by channel.
    param.bC_Data = 0x13;
    set_line_widths({.bits = 8, .used_pixels = 2, .used_bytes = 6});
    Line colour = {10, 20, 30, 11, 23, 35, 0, 255, 1, 1, 255, 2};
    EXPECT_EQ(scanner().SW_Average(param, colour.data()), 1);
    EXPECT_EQ(Line(colour.begin(), colour.begin() + 6), (Line{10, 21, 32, 0, 255, 1}));

    // 16-bit gray.
    param.bC_Data = 0x00;
    set_line_widths({.bits = 16, .used_pixels = 1, .used_bytes = 2});
    // The pair sums to 131069, more than 16 bits hold, and half of it rounds down to 65534.
    Line wide = le16({65535, 65534});
    EXPECT_EQ(scanner().SW_Average(param, wide.data()), 1);
    EXPECT_EQ(Line(wide.begin(), wide.begin() + 2), le16({65534}));

    // No averaging, and an unknown factor: the line is left alone.
    set_line_widths({.bits = 8, .used_pixels = 1, .used_bytes = 2});
    for (DWORD factor : {100000u, 75000u}) {
        param.SW_Ave_factor = factor;
        Line untouched = {10, 13};
        // 100000 counts as success with nothing to do, while 75000 is refused with 0.
        EXPECT_EQ(scanner().SW_Average(param, untouched.data()), factor == 100000 ? 1 : 0);
        EXPECT_EQ(untouched, (Line{10, 13}));
    }
}

TEST(LineStatistics, SumsMaximaAndMeansWrapAtTheirWidths)
{
    Line words = le16({1, 0x100, 0xFFFF});
    EXPECT_EQ(Sum_Words(words.data(), 3), 1u + 0x100 + 0xFFFF);
    EXPECT_EQ(Sum_Words(words.data(), 0), 0u);

    Line bytes = {3, 200, 7};
    EXPECT_EQ(Max_Byte(bytes.data(), 3), 200);
    EXPECT_EQ(Max_Byte(bytes.data(), 1), 3);
    // An empty range has a maximum of 0.
    EXPECT_EQ(Max_Byte(bytes.data(), 0), 0);

    WORD acc16[3] = {65535, 10, 0};
    Add_Bytes_To_Words(acc16, bytes.data(), 3);
    EXPECT_EQ(acc16[0], 2);  // wraps in 16 bits
    EXPECT_EQ(acc16[1], 210);
    EXPECT_EQ(acc16[2], 7);

    // The wider accumulator keeps the carry: 0xFFFF + 1 becomes 0x10000 instead of wrapping to 0.
    DWORD acc32[3] = {0xFFFF, 1, 2};
    Add_Words_To_Dwords(acc32, words.data(), 3);
    EXPECT_EQ(acc32[0], 0x10000u);
    EXPECT_EQ(acc32[1], 0x101u);
    EXPECT_EQ(acc32[2], 0x10001u);

    const WORD sums[3] = {600, 7, 255};
    BYTE means[3];
    Divide_Words_To_Bytes(means, sums, 3, 2);
    EXPECT_EQ(means[0], 44);  // 300, low 8 bits
    EXPECT_EQ(means[1], 3);
    EXPECT_EQ(means[2], 127);

    // 0x30000 / 2 is 0x18000, of which the low 16 bits, 0x8000, are stored. 9 / 2 rounds down to
    // 4.
    const DWORD big[2] = {0x30000, 9};
    WORD wmeans[2];
    Divide_Dwords_To_Words(wmeans, big, 2, 2);
    EXPECT_EQ(wmeans[0], 0x8000);
    EXPECT_EQ(wmeans[1], 4);
    Divide_Dwords_To_Words(wmeans, big, 1, 1);
    EXPECT_EQ(wmeans[0], 0);  // 0x30000, low 16 bits

    // The first array is updated in place with the larger value at each index, so 50 survives
    // against 40 and the tie at 500 stays.
    WORD wmax[3] = {5, 50, 500};
    const WORD wsrc[3] = {6, 40, 500};
    Max_Words(wmax, wsrc, 3);
    EXPECT_EQ(wmax[0], 6);
    EXPECT_EQ(wmax[1], 50);
    EXPECT_EQ(wmax[2], 500);

    BYTE bmax[2] = {1, 9};
    const BYTE bsrc[2] = {2, 8};
    Max_Bytes(bmax, bsrc, 2);
    EXPECT_EQ(bmax[0], 2);
    EXPECT_EQ(bmax[1], 9);
}

}  // namespace
