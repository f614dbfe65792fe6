// Magnification correction: the per-scan position tables and the per-line resampling.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pipeline/pipeline.h"
#include "raw_scan.h"

namespace {

class Zoom : public PipelineTest {
protected:
    // Colour (or single-channel) tables for `pixels` output pixels from raw lines of
    // `raw_pixels` pixels.
    void plan(DWORD raw_size, DWORD final_size, DWORD pad, DWORD pixels, DWORD raw_pixels,
              BYTE bits = 8, BYTE single = 0)
    {
        set_single_channel(single);
        set_line_widths({.bits = bits,
                         .l2l_pixels = raw_pixels,
                         .used_pixels = pixels,
                         .used_dots = single ? pixels : 3 * pixels});
        set_zoom_plan(raw_size, final_size, pad);
        ASSERT_EQ(scanner().Zoom_Alloc(), 1);
        EXPECT_EQ(scanner().Zoom_Setup(param), 1);
    }
    stScanning_Param param{};
};

TEST_F(Zoom, EqualSizesCopyTheLineShiftedByThePad)
{
    plan(4, 4, 1, 4, 5);
    for (DWORD j = 0; j < 4; ++j)
        EXPECT_EQ(Zoom_Info.NewPixCtr[3 * j + 1], std::int32_t(32768 * j));
    std::vector<BYTE> line(15 + LINE_SLACK_BYTES);
    for (DWORD i = 0; i < 15; ++i) line[i] = BYTE(10 * i);
    ASSERT_EQ(scanner().Zoom_Line(line.data(), 4, 12), 1);
    for (DWORD i = 0; i < 12; ++i) EXPECT_EQ(line[i], BYTE(10 * (i + 3))) << i;
}

TEST_F(Zoom, SourcePositions)
{
    struct Case {
        DWORD raw, final_size, pad;
        std::int32_t position;  // output pixel 0, fixed point
        std::int32_t floor;
        DWORD left_pixel;       // raw pixel of the left sample
    };
    const Case cases[] = {
        // Slightly wider raw line: pixel 0 sits 0.01 of the way from the pad pixel on.
        {10200, 10000, 5, 327, 0, 5},
        // Narrower raw line: pixel 0 lies before the pad pixel.
        {9800, 10000, 5, -327, -32768, 4},
        // Twice as wide, past 2^17 raw pixels: raw x 32768 needs more than 32 bits.
        {262144, 131072, 0, 16384, 0, 0},
    };
    for (const Case& c : cases) {
        plan(c.raw, c.final_size, c.pad, 2, 20000);
        EXPECT_EQ(Zoom_Info.NewPixCtr[0], c.position);
        EXPECT_EQ(Zoom_Info.FloorNewPixCtr[0], c.floor);
        for (DWORD ch = 0; ch < 3; ++ch) EXPECT_EQ(Zoom_Info.BufferNum[ch], 3 * c.left_pixel + ch);
        scanner().Zoom_Free();
    }
    plan(10200, 10000, 5, 2, 20000, 16);
    EXPECT_EQ(Zoom_Info.BufferNum[1], 2 * (3 * 5 + 1));
}

TEST_F(Zoom, LinearInterpolationRoundsDown)
{
    // Gray 8-bit, one output pixel per case, placed by hand: fraction t between a and b.
    struct Case {
        BYTE a, b;
        std::int32_t t;
        BYTE result;
    };
    const Case cases[] = {
        {10, 20, 16384, 15}, {20, 10, 16384, 15}, {20, 10, 1, 19}, {0, 255, 32767, 254}};
    plan(1, 1, 0, 1, 2, 8, 1);
    for (const Case& c : cases) {
        set_resampling_position(0, c.t, 0, 0);
        std::vector<BYTE> line = {c.a, c.b, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(scanner().Zoom_Line(line.data(), 1, 1), 1);
        EXPECT_EQ(line[0], c.result) << int(c.a) << " " << int(c.b) << " " << c.t;
    }
}

TEST_F(Zoom, SixteenBitSamplesInterpolateLittleEndian)
{
    plan(1, 1, 0, 1, 2, 16, 1);
    set_resampling_position(0, 16384, Zoom_Info.FloorNewPixCtr[0], Zoom_Info.BufferNum[0]);
    std::vector<BYTE> line = {0x00, 0x10, 0x00, 0x30, 0, 0, 0, 0};  // 0x1000 and 0x3000
    ASSERT_EQ(scanner().Zoom_Line(line.data(), 1, 2), 1);
    EXPECT_EQ(line[0], 0x00);
    EXPECT_EQ(line[1], 0x20);
}

// For every factor the device can report (green's, within 9700 and 10274, which all
// channels follow) and widths of every size, the plan gives each host pixel its own source
// pixel (the nearest one, or the left one of the two it lies between) inside the raw line
// the pipeline holds.
TEST_F(Zoom, EverySourcePositionStaysInsideTheLine)
{
    struct Path {
        const char* name;
        BYTE code, bits, mode;
    };
    const Path paths[] = {{"colour, 8 bits", 0x13, 8, 0},
                          {"one channel, 16 bits", 0x20, 16, 1},
                          {"one channel, one bit", 0x00, 1, 1}};
    for (const Path& path : paths)
        for (const DWORD width : {8u, 256u, 1000u, 2544u})
            for (const DWORD start : {0u, 4000u})
                for (DWORD factor = 9700; factor <= 10274; ++factor) {
                    stScanning_Param p{};
                    p.dwR_Main = p.dwR_Sub = 600;
                    p.dwS_Main = start;
                    p.dwA_Main = width;
                    p.dwA_Sub = 10;
                    p.bC_Data = p.bC_Data_Host = path.code;
                    p.DataLen = p.DataLen_Host = path.bits;
                    p.ScanMode = path.mode;
                    p.ScanType = 8;  // no magnification read
                    EXPECT_TRUE(scanner().Set_Resolution_Param(&p));
                    set_magnification(factor);
                    ASSERT_EQ(scanner().Set_Scan_Geometry(&p), 1);
                    if (!Scan_Info.MSA_Correction) continue;  // no channel needs resampling
                    ASSERT_EQ(scanner().Zoom_Alloc(), 1);
                    scanner().Zoom_Setup(p);

                    const stScan_Info& s = Scan_Info;
                    const bool one_bit = path.bits == 1;
                    const DWORD channels = path.mode ? 1 : 3;
                    const DWORD sample_bytes = one_bit ? 1 : path.bits / 8;
                    bool good = true;
                    for (DWORD j = 0; j < s.pixel_to_host && good; ++j)
                        for (DWORD c = 0; c < channels && good; ++c) {
                            const DWORD e = channels * j + c;
                            const DWORD ch = path.mode ? 1 : c;  // the one channel is green
                            const double position = (j + 0.5) * Zoom_Info.RawSize[ch] / Zoom_Info.FinalSize - 0.5 +
                                                    Zoom_Info.PadPix[ch];
                            double pixel;
                            if (one_bit) {
                                pixel = 8.0 * Zoom_Info.BufferNum[e] + Zoom_Info.BufferNumBW[e];
                                good = Zoom_Info.BufferNum[e] < s.byte_L2L_per_line &&
                                       std::abs(pixel - position) <= 0.5 + 1e-4;
                            } else {
                                pixel = Zoom_Info.BufferNum[e] / (sample_bytes * channels);
                                good = Zoom_Info.BufferNum[e] + sample_bytes <= s.byte_L2L_per_line &&
                                       pixel <= position + 1e-4 && position < pixel + 1;
                            }
                            good = good && pixel < s.pixel_to_L2L;
                            EXPECT_TRUE(good) << path.name << ", width " << width << ", start " << start
                                              << ", factor " << factor << ": host pixel " << j << " channel "
                                              << c << " at " << position << " reads raw pixel " << pixel << " of "
                                              << s.pixel_to_L2L << " (" << s.byte_L2L_per_line << " bytes)";
                        }
                    scanner().Zoom_Free();
                    if (!good) return;
                }
}

TEST_F(Zoom, OneBitGrayTakesTheNearestPixelAndStoresWholeBytes)
{
    // Patterns that read differently in the other bit order. Twelve output pixels from
    // twelve raw bits: a copy of the first byte; the last four pixels make no whole byte
    // and stay 0.
    set_aligned_line_bytes(2);
    plan(12, 12, 0, 12, 12, 1, 1);
    std::vector<BYTE> line = {0xC1, 0x3A, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(scanner().Zoom_Line(line.data(), 12, 2), 1);
    EXPECT_EQ(line[0], 0xC1);
    EXPECT_EQ(line[1], 0x00);
    scanner().Zoom_Free();

    // Eight from sixteen: output pixel j is raw pixel 2j, the first pixel of a byte in bit 7.
    plan(16, 8, 0, 8, 16, 1, 1);
    line = {0xC1, 0x3A, 0, 0, 0, 0, 0, 0};  // 1100 0001 0011 1010
    ASSERT_EQ(scanner().Zoom_Line(line.data(), 8, 1), 1);
    EXPECT_EQ(line[0], 0x87);  // 1000 0111

    // Exactly half a pixel rounds toward zero, more than half away from it.
    struct Case {
        std::int32_t f, nearest;
    };
    const Case cases[] = {{16384, 0}, {16385, 32768}, {40961, 32768}, {-100, 0}, {-16384, 0}};
    for (const Case& c : cases) {
        // R / F = 1 + 2 f / 32768 over one output pixel puts pixel 0 at position f.
        set_zoom_plan(DWORD(32768 + 2 * c.f), 32768, 0);
        set_line_widths({.bits = 1, .l2l_pixels = 16, .used_pixels = 1, .used_dots = 8});
        scanner().Zoom_Setup(param);
        EXPECT_EQ(Zoom_Info.NewPixCtr[0], c.f);
        EXPECT_EQ(Zoom_Info.FloorNewPixCtr[0], c.nearest) << c.f;
    }
}

TEST_F(Zoom, PositionsOutsideTheRawLineAreKeptInside)
{
    // A pad far beyond the 8-pixel raw line: the samples come from its last pixel, whose
    // right neighbour is that pixel again.
    plan(4, 4, 100, 2, 8);
    for (DWORD e = 0; e < 6; ++e) EXPECT_LE(Zoom_Info.BufferNum[e] + 3, 8u * 3 + 3);
    std::vector<BYTE> line(24 + LINE_SLACK_BYTES, 0xEE);
    for (DWORD i = 0; i < 24; ++i) line[i] = BYTE(i);
    ASSERT_EQ(scanner().Zoom_Line(line.data(), 2, 6), 1);
    EXPECT_EQ((std::vector<BYTE>(line.begin(), line.begin() + 6)),
              (std::vector<BYTE>{21, 22, 23, 21, 22, 23}));
}

}  // namespace
