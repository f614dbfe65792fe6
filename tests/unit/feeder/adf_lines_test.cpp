// The feeder's line transformations: pixel order mirrored, colour order reversed.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "feeder/adf.h"
#include "plugin_fixture.h"

namespace {

// One line with its two expected results. Both start from `line`; the swap is not applied to the
// mirrored bytes. With one sample per pixel the swap leaves the line as it was.
struct LineCase {
    std::string name;
    DWORD pixel;
    BYTE data_len;
    BYTE discard_color;  // 1: one sample per pixel
    Bytes line;
    // Pixels change places but keep their inner order: 10 20 30 | 40 50 60 becomes 40 50 60 | 10
    // 20 30, and 16-bit samples keep their byte pairs. On one-bit lines the bits reverse too, so
    // 01 02 0F becomes F0 40 80.
    Bytes mirrored;
    // Pixels stay in place and the samples inside each one reverse: 10 20 30 becomes 30 20 10.
    Bytes swapped;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

// Each line value tells where it came from, so a wrong order is visible in the diff.
const LineCase line_cases[] = {
    {"Mono1Bit", 24, 1, 1, {0x01, 0x02, 0x0F}, {0xF0, 0x40, 0x80}, {0x01, 0x02, 0x0F}},
    {"Mono8Bit", 4, 8, 1, {1, 2, 3, 4}, {4, 3, 2, 1}, {1, 2, 3, 4}},
    {"Mono16Bit", 3, 16, 1, {0x10, 0x11, 0x20, 0x21, 0x30, 0x31},
     {0x30, 0x31, 0x20, 0x21, 0x10, 0x11}, {0x10, 0x11, 0x20, 0x21, 0x30, 0x31}},
    {"Colour8Bit", 2, 8, 0, {10, 20, 30, 40, 50, 60}, {40, 50, 60, 10, 20, 30},
     {30, 20, 10, 60, 50, 40}},
    {"Colour8BitThreePixels", 3, 8, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {7, 8, 9, 4, 5, 6, 1, 2, 3},
     {3, 2, 1, 6, 5, 4, 9, 8, 7}},
    {"Colour16Bit", 2, 16, 0,
     {0xA0, 0xA1, 0xB0, 0xB1, 0xC0, 0xC1, 0xD0, 0xD1, 0xE0, 0xE1, 0xF0, 0xF1},
     {0xD0, 0xD1, 0xE0, 0xE1, 0xF0, 0xF1, 0xA0, 0xA1, 0xB0, 0xB1, 0xC0, 0xC1},
     {0xC0, 0xC1, 0xB0, 0xB1, 0xA0, 0xA1, 0xF0, 0xF1, 0xE0, 0xE1, 0xD0, 0xD1}},
    {"OnePixelColour", 1, 8, 0, {7, 8, 9}, {7, 8, 9}, {9, 8, 7}},
};

class AdfLineTransforms : public PluginTest, public ::testing::WithParamInterface<LineCase> {
protected:
    using Transform = BOOL (*)(DWORD, BYTE, LPBYTE, BYTE);

    // Runs a transform on the line followed by guard bytes that must survive.
    Bytes run(Transform transform, const LineCase& c)
    {
        // The transforms work in place, so they get a copy and the shared table row stays intact.
        Bytes buffer = c.line;
        buffer.insert(buffer.end(), {0xEE, 0xEE, 0xEE, 0xEE});
        EXPECT_EQ(transform(c.pixel, c.data_len, buffer.data(), c.discard_color), 1);
        EXPECT_EQ(Bytes(buffer.end() - 4, buffer.end()), (Bytes{0xEE, 0xEE, 0xEE, 0xEE}))
            << "wrote past the line";
        EXPECT_EQ(Interpreter_Error, iecNoErr);
        return Bytes(buffer.begin(), buffer.end() - 4);
    }
};

TEST_P(AdfLineTransforms, MirrorReversesPixelOrder)
{
    const LineCase& c = GetParam();
    // Comparing hex text makes a mismatch readable as a string diff.
    EXPECT_EQ(hex(run(&Adf_Mirror_Line, c)), hex(c.mirrored));
}

TEST_P(AdfLineTransforms, SwapReversesColourOrder)
{
    const LineCase& c = GetParam();
    EXPECT_EQ(hex(run(&Adf_Swap_Color, c)), hex(c.swapped));
}

INSTANTIATE_TEST_SUITE_P(Lines, AdfLineTransforms, ::testing::ValuesIn(line_cases),
                         [](const auto& test) { return test.param.name; });

class AdfLongLines : public PluginTest {};

// Lines of every length around the steps of the word-wise reversal: each pixel (each bit
// on one-bit lines) lands at the mirrored position with its bytes in order.
TEST_F(AdfLongLines, MirrorMovesEveryPixelToTheOtherEnd)
{
    struct Depth {
        BYTE data_len, discard_color;
        // Samples per pixel times bytes per sample, so 16-bit colour is 3 * 2 = 6.
        DWORD pixel_bytes;
    };
    for (const Depth d : {Depth{8, 1, 1}, Depth{16, 1, 2}, Depth{8, 0, 3}, Depth{16, 0, 6}}) {
        for (DWORD pixel = 1; pixel <= 70; ++pixel) {
            SCOPED_TRACE(::testing::Message() << int(d.data_len) << " bits, " << d.pixel_bytes
                                              << " bytes a pixel, " << pixel << " pixels");
            Bytes line(pixel * d.pixel_bytes);
            // The factor 7 is odd, so the values repeat only after 256 bytes and a misplaced byte
            // shows up.
            for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<BYTE>(i * 7 + 3);
            // The expected line is built first, because the call below overwrites `line`. With 3
            // pixels, pixel 0 is taken from pixel 2 and pixel 1 stays.
            Bytes expected(line.size());
            for (DWORD j = 0; j < pixel; ++j)
                for (DWORD b = 0; b < d.pixel_bytes; ++b)
                    expected[j * d.pixel_bytes + b] = line[(pixel - 1 - j) * d.pixel_bytes + b];
            ASSERT_EQ(Adf_Mirror_Line(pixel, d.data_len, line.data(), d.discard_color), 1);
            ASSERT_EQ(hex(line), hex(expected));
        }
    }
    // One-bit lines are tested in whole bytes, so the bit count is always a multiple of 8.
    for (DWORD bytes = 1; bytes <= 40; ++bytes) {
        SCOPED_TRACE(::testing::Message() << "one bit, " << bytes << " bytes");
        Bytes line(bytes);
        for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<BYTE>(i * 37 + 11);
        Bytes expected(bytes, 0);
        const DWORD bits = 8 * bytes;
        // Bit 0 is the top bit of byte 0. For a single byte 0x0B, bits 4, 6 and 7 are set and move
        // to 3, 1 and 0, which gives 0xD0.
        for (DWORD k = 0; k < bits; ++k) {
            const DWORD from = bits - 1 - k;
            if (line[from / 8] & (0x80 >> (from % 8)))
                expected[k / 8] |= static_cast<BYTE>(0x80 >> (k % 8));
        }
        ASSERT_EQ(Adf_Mirror_Line(bits, 1, line.data(), 1), 1);
        ASSERT_EQ(hex(line), hex(expected));
    }
}

}  // namespace
