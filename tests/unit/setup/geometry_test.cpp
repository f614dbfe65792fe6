// From host settings to the device's scan: table lookups, per-stage counts, start pixel,
// line time, noise thresholds and the magnification plan, each case with every field.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "plugin_fixture.h"
#include "scan_state.h"
#include "setup/tables.h"
#include "setup_script.h"

using setup_script::le;

namespace {

// One row of settings with the values expected from Set_Resolution_Param. Rows are filled by
// position, so a field added or moved here shifts the values of the rows below. Averaging factors
// count in units of 1/100000: 50000 makes one pixel from two, 75000 three from four, and 100000
// leaves the pixels alone.
struct ResolutionCase {
    const char* name;
    bool feeder;
    BYTE code;
    BYTE depth;
    BYTE mode;
    DWORD r_main;
    DWORD r_sub;
    DWORD a_sub;  // lines; with the start 0 it fixes the feeder's page length class
    DWORD scan_main;
    DWORD hw_ave;
    BYTE clock_mode;
    DWORD acc_time;
    // The step by which the geometry may later raise the line time. In these rows it is 16 x rn
    // and divides acc_time: rn 32 gives 512, and 4608 is 9 x 512.
    DWORD acc_step;
    // The sub-scan ratio sn : rn in lowest terms. The expected values equal r_sub / 800 on the
    // flatbed and r_sub / 300 on the feeder: 225 dpi gives 9 : 32 on the one and 3 : 4 on the
    // other.
    BYTE sn;
    BYTE rn;
};

// Some feeder rows sit on either side of a page length limit, the length being a_sub / r_sub: 1749
// lines at 300 dpi are 5.83 inches and still short, 1750 are not; 3510 are 11.7 inches and not yet
// long, 3511 are. Between those rows the class changes the line time alone: 5504, 2752 or 3264,
// with the same ratio and step.
const ResolutionCase resolution_cases[] = {
    {"monochrome 8 bit at 300 scans at 300 unaveraged", false, 0x00, 8, 0, 300, 300, 3508, 300,
     100000, 3, 1920, 128, 3, 8},
    {"colour 300 dpi stops at the first 300 sub row", false, 0x13, 8, 0, 300, 300, 3508, 600, 50000,
     2, 3072, 128, 3, 8},
    // A resolution in no group takes the last row in its own ratio, its line time raised to
    // a multiple of 16 x Rn.
    {"75 dpi sub is in no group: flatbed gets the 2400 row", false, 0x13, 8, 0, 300, 75, 800, 600,
     50000, 2, 4608, 512, 3, 32},
    {"75 dpi sub on the feeder gets the 600 row", true, 0x13, 8, 0, 300, 75, 825, 300, 100000, 3,
     3840, 64, 1, 4},
    {"feeder colour 225 sub, page up to 11.7 in", true, 0x13, 8, 0, 300, 225, 1800, 300, 100000, 3,
     2112, 64, 3, 4},
    {"feeder colour 225 sub, page above 11.7 in", true, 0x13, 8, 0, 300, 225, 2700, 300, 100000, 3,
     2816, 64, 3, 4},
    {"feeder page of 5.83 in or less doubles the 300 dpi line time", true, 0x13, 8, 0, 300, 300,
     1500, 300, 100000, 3, 5504, 16, 1, 1},
    {"feeder page of exactly 5.83 in is short", true, 0x13, 8, 0, 300, 300, 1749, 300, 100000, 3,
     5504, 16, 1, 1},
    {"feeder page one line above 5.83 in is not", true, 0x13, 8, 0, 300, 300, 1750, 300, 100000,
     3, 2752, 16, 1, 1},
    {"feeder page of exactly 11.7 in is not long", true, 0x13, 8, 0, 300, 300, 3510, 300, 100000, 3,
     2752, 16, 1, 1},
    {"feeder page one line above 11.7 in is long", true, 0x13, 8, 0, 300, 300, 3511, 300, 100000, 3,
     3264, 16, 1, 1},
    {"feeder walk for 600 dpi reaches the maximum row", true, 0x13, 16, 0, 600, 600, 6600, 600,
     100000, 2, 3840, 16, 2, 1},
    {"feeder walk for 150 dpi stops at the first row", true, 0x13, 16, 0, 150, 150, 1200, 300,
     50000, 3, 2112, 32, 1, 2},
    {"scan mode 1 colour at 225: four CCD pixels make three", false, 0x13, 8, 1, 225, 225, 2000, 300,
     75000, 3, 1536, 512, 9, 32},
    {"one bit", false, 0x00, 1, 0, 600, 600, 1000, 600, 100000, 2, 2880, 64, 3, 4},
    {"one bit, scan mode 1", false, 0x00, 1, 1, 1200, 100, 1000, 1200, 100000, 1, 3328, 128, 1, 8},
    {"16 bit monochrome, scan mode 1, 900 dpi", false, 0x30, 16, 1, 900, 900, 1000, 1200, 75000, 1,
     4992, 128, 9, 8},
    {"16 bit line-sequential colour, 150 dpi", false, 0x12, 16, 0, 150, 150, 1000, 300, 50000, 3,
     2048, 256, 3, 16},
    {"16 bit monochrome, 1200 by 2400", false, 0x30, 16, 0, 1200, 2400, 1000, 1200, 100000, 1, 5632,
     16, 3, 1},
    {"8 bit drop-out, scan mode 1, 200 sub", false, 0x20, 8, 1, 300, 200, 1000, 300, 100000, 3,
     1408, 64, 1, 4},
    {"feeder one bit, scan mode 1, 225 main", true, 0x00, 1, 1, 225, 200, 1600, 300, 75000, 3, 1056,
     48, 2, 3},
    {"feeder long page, 8 bit drop-out, scan mode 1", true, 0x10, 8, 1, 600, 300, 3600, 600, 100000,
     2, 1536, 16, 1, 1},
};

void PrintTo(const ResolutionCase& c, std::ostream* os) { *os << c.name; }

class ScanResolution : public PluginTest, public ::testing::WithParamInterface<ResolutionCase> {};

}  // namespace

TEST_P(ScanResolution, PicksOpticalResolutionAveragingLineTimeAndRatio)
{
    const ResolutionCase& c = GetParam();
    stScanning_Param p{};
    p.bADF_Scan = c.feeder;
    p.bC_Data = p.bC_Data_Host = c.code;
    p.DataLen = p.DataLen_Host = c.depth;
    p.ScanMode = c.mode;
    p.dwR_Main = c.r_main;
    p.dwR_Sub = c.r_sub;
    p.dwA_Sub = c.a_sub;
    p.ScanType = 8;  // no magnification read

    EXPECT_EQ(scanner().Set_Resolution_Param(&p), 1);
    EXPECT_EQ(p.dwR_ScanMain, c.scan_main);
    EXPECT_EQ(p.HW_Ave_factor, c.hw_ave);
    EXPECT_EQ(p.SW_Ave_factor, 100000u);
    EXPECT_EQ(p.bCCDClk_Mode, c.clock_mode);
    EXPECT_EQ(Scan_Info.Acc_Time, c.acc_time);
    EXPECT_EQ(Scan_Info.AccTMultpl, c.acc_step);
    EXPECT_EQ(p.bTgSn, c.sn);
    EXPECT_EQ(p.bTgRn, c.rn);
    EXPECT_TRUE(device.transfers().empty());
}

INSTANTIATE_TEST_SUITE_P(Tables, ScanResolution, ::testing::ValuesIn(resolution_cases));

// Whatever row group the colour, depth and scan mode select, the row a resolution the
// setting commands accept walks to takes the optical resolution down to that resolution.
TEST_F(PluginTest, EveryAcceptedResolutionGetsTheMagnificationItNeeds)
{
    struct Group {
        BYTE code, depth, mode;
    };
    const Group groups[] = {{0x13, 16, 0}, {0x13, 8, 0}, {0x00, 16, 0}, {0x00, 8, 0}, {0x00, 1, 0},
                            {0x13, 16, 1}, {0x13, 8, 1}, {0x00, 16, 1}, {0x00, 8, 1}, {0x00, 1, 1}};
    for (const bool feeder : {false, true}) {
        const std::vector<DWORD> accepted =
            feeder ? std::vector<DWORD>{150, 225, 300, 600} : std::vector<DWORD>{150, 225, 300, 600, 900, 1200};
        for (const Group& g : groups) {
            for (const DWORD dpi : accepted) {
                SCOPED_TRACE(std::string(feeder ? "feeder" : "flatbed") + " code " + std::to_string(g.code) +
                             " depth " + std::to_string(g.depth) + " mode " + std::to_string(g.mode) + ", " +
                             std::to_string(dpi) + " dpi");
                stScanning_Param p{};
                p.bADF_Scan = feeder;
                p.bC_Data = p.bC_Data_Host = g.code;
                p.DataLen = p.DataLen_Host = g.depth;
                p.ScanMode = g.mode;
                p.dwR_Main = dpi;
                p.dwR_Sub = 300;
                p.dwA_Sub = 300;
                p.ScanType = 8;
                EXPECT_TRUE(scanner().Set_Resolution_Param(&p));
                // Works the averaging through in integers, multiplying before dividing because
                // 75000 / 100000 alone would truncate to 0. For 225 dpi: 300 x 75000 / 100000 =
                // 225, and a software factor of 100000 leaves it there.
                EXPECT_EQ(std::uint64_t{p.dwR_ScanMain} * p.HW_Ave_factor / 100000 * 100000 / p.SW_Ave_factor, dpi)
                    << p.dwR_ScanMain << " dpi averaged by " << p.HW_Ave_factor;
            }
        }
    }
}

namespace {

// Expected switches of the sample plan, in the order the rows list them. In these rows merge goes
// with one-bit data scanned at 8 bits, discard0 with one sample per pixel in scan mode 1, and
// noise with 600 dpi or more in scan mode 0; vl follows noise except on the feeder, where it stays
// 0.
struct Flags {
    BOOL merge, line;
    BYTE discard0, discardB, noise, vl;
};

struct GeometryCase {
    const char* name;
    // Host settings.
    bool feeder;
    BYTE code;
    BYTE depth;
    BYTE mode;
    // On the feeder the area is measured from the far end. With 2550 pixels of width at 300 dpi,
    // start 100 and length 2000 give a pixel_start of 79 + (2550 - 100 - 2000) = 529.
    DWORD r_main, r_sub, s_main, s_sub, a_main, a_sub;
    // Bit 0x04 makes the start count leftwards from the origin: 20 pixels at 300 dpi are 40 at
    // 600, so pixel_start is 158 - 40 = 118. A start of 100 would give 158 - 200, which is held at
    // 0.
    BYTE shading;
    BOOL preview;
    DWORD msa;      // every channel's magnification, 0 without correction
    WORD x_offset;  // origin correction in 1200-dpi pixels, 0 without one
    // Derived.
    DWORD scan_main, hw_ave;
    BYTE clock_mode;
    DWORD acc_time;
    Flags flags;
    // bit_host is the depth the host asked for, bit_scan the one the device samples. A one-bit
    // request in scan mode 0 is sampled at 8 bits and data_len becomes 8 too; in scan mode 1 it
    // stays at 1 throughout.
    BYTE bit_scan, bit_use, bit_host, data_len;
    // Widths from the sensor to the host. For 2550 pixels at 300 dpi from a 600 dpi scan, 5100
    // sensor pixels are wanted, 5120 are read, averaging leaves 2560, and dropping the alignment
    // leaves 2550. The scan width is rounded up to a multiple of 16, so 5100 at 600 dpi becomes
    // 5104, or of 128 with one sample per pixel, where it becomes 5120.
    std::array<DWORD, 6> pixels;  // scan_in_CCD, use_in_CCD, scan, L2L, use, host
    // Samples: three per pixel, or one where discard0 is set. Drop-out and merged one-bit scans
    // carry three up to the use stage and hand the host one, as in 15300 against 5100.
    std::array<DWORD, 6> dots;
    std::array<DWORD, 4> bytes;  // scan, L2L, use, host
    // Sensor pixels, with the origin at 79 for 300 dpi, 158 for 600 and 316 for 1200. A start of
    // 100 at 225 dpi is 133 pixels at 300, so pixel_start is 79 + 133 = 212. pixel_end adds the
    // width read, alignment included: 212 + 2560 = 2772.
    DWORD pixel_start, pixel_end;
    DWORD threshold;
    // Start and width after preview and magnification have adjusted them. The start is a distance
    // without sign; minus_main tells that it lies before the origin. Magnified by 1.01, the A4
    // scan starts 13 pixels early, so at 600 dpi pixel_start is 158 - 26 = 132.
    DWORD out_s_main, out_a_main;
    BOOL msa_on, minus_main;
    // The raw width is final width x magnification / 10000, rounded to nearest, and the ratio is
    // final x 10000 / raw, truncated: 2550 x 1.01 = 2575.5 gives 2576, and 25500000 / 2576 gives
    // 9899. Padding covers a channel that begins after the scan does, as in 1493 - 1492 = 1 for
    // the shrunk channels right of the middle.
    std::array<DWORD, 5>
        zoom;  // FinalSize, then RawSize, ZmRatio, SkipMain, PadPix of each channel
};

// clang-format off
const GeometryCase geometry_cases[] = {
    {"colour 300 dpi, A4",
     false, 0x13, 8, 0, 300, 300, 0, 0, 2550, 3508, 0, 0, 0, 0,
     600, 50000, 2, 3072, {0, 0, 0, 0, 0, 0}, 8, 8, 8, 8,
     {5120, 5100, 2560, 2550, 2550, 2550}, {15360, 15300, 7680, 7650, 7650, 7650},
     {7680, 7650, 7650, 7650}, 158, 5278, 50000, 0, 2550, 0, 0, {}},
    {"colour 600 dpi: no averaging, noise filter on",
     false, 0x13, 8, 0, 600, 300, 0, 0, 5100, 3508, 0, 0, 0, 0,
     600, 100000, 2, 3072, {0, 0, 0, 0, 1, 1}, 8, 8, 8, 8,
     {5104, 5100, 5104, 5100, 5100, 5100}, {15312, 15300, 15312, 15300, 15300, 15300},
     {15312, 15300, 15300, 15300}, 158, 5262, 50000, 0, 5100, 0, 0, {}},
    {"colour 225 dpi: four pixels make three, width to 384",
     false, 0x13, 8, 0, 225, 225, 100, 0, 1913, 2000, 0, 0, 0, 0,
     300, 75000, 3, 2048, {0, 0, 0, 0, 0, 0}, 8, 8, 8, 8,
     {2560, 2554, 1920, 1913, 1913, 1913}, {7680, 7662, 5760, 5739, 5739, 5739},
     {5760, 5739, 5739, 5739}, 212, 2772, 50000, 100, 1913, 0, 0, {}},
    {"one bit monochrome is scanned at 8 bits and merged",
     false, 0x00, 1, 0, 600, 600, 0, 0, 5100, 1000, 0, 0, 0, 0,
     600, 100000, 2, 2880, {1, 0, 0, 0, 1, 1}, 8, 8, 1, 8,
     {5104, 5100, 5104, 5100, 5100, 5100}, {15312, 15300, 15312, 15300, 15300, 5100},
     {15312, 15300, 15300, 637}, 158, 5262, 50000, 0, 5100, 0, 0, {}},
    {"drop-out green on the feeder: no vertical filter",
     true, 0x20, 8, 0, 600, 600, 0, 0, 5100, 6600, 0, 0, 0, 0,
     600, 100000, 2, 3136, {0, 0, 0, 1, 1, 0}, 8, 8, 8, 8,
     {5104, 5100, 5104, 5100, 5100, 5100}, {15312, 15300, 15312, 15300, 15300, 5100},
     {15312, 15300, 15300, 5100}, 158, 5262, 50000, 0, 5100, 0, 0, {}},
    {"scan mode 1: one sample per pixel, width to 128",
     false, 0x10, 8, 1, 300, 300, 0, 0, 2550, 3508, 0, 0, 0, 0,
     300, 100000, 3, 1536, {0, 0, 1, 0, 0, 0}, 8, 8, 8, 8,
     {2560, 2550, 2560, 2550, 2550, 2550}, {2560, 2550, 2560, 2550, 2550, 2550},
     {2560, 2550, 2550, 2550}, 79, 2639, 50000, 0, 2550, 0, 0, {}},
    // The aligned line keeps the half byte of its last four pixels.
    {"one bit in scan mode 1: the device thresholds, no noise thresholds",
     false, 0x00, 1, 1, 600, 600, 0, 0, 5100, 1000, 0, 0, 0, 0,
     600, 100000, 2, 1664, {0, 0, 1, 0, 0, 0}, 1, 1, 1, 1,
     {5120, 5100, 5120, 5100, 5100, 5100}, {5120, 5100, 5120, 5100, 5100, 5100},
     {640, 638, 637, 637}, 158, 5278, 0, 0, 5100, 0, 0, {}},
    {"line time raised by one step when the line cannot be clocked out",
     false, 0x00, 1, 0, 1200, 1200, 568, 0, 10200, 1000, 0, 0, 0, 0,
     1200, 100000, 1, 5600, {1, 0, 0, 0, 1, 1}, 8, 8, 1, 8,
     {10208, 10200, 10208, 10200, 10200, 10200}, {30624, 30600, 30624, 30600, 30600, 10200},
     {30624, 30600, 30600, 1275}, 884, 11092, 30000, 568, 10200, 0, 0, {}},
    {"line time exactly at the bound stays",
     false, 0x00, 1, 0, 1200, 1200, 567, 0, 10200, 1000, 0, 0, 0, 0,
     1200, 100000, 1, 5568, {1, 0, 0, 0, 1, 1}, 8, 8, 1, 8,
     {10208, 10200, 10208, 10200, 10200, 10200}, {30624, 30600, 30624, 30600, 30600, 10200},
     {30624, 30600, 30600, 1275}, 883, 11091, 30000, 567, 10200, 0, 0, {}},
    {"origin offset +8 at 600 dpi adds 4",
     false, 0x13, 8, 0, 300, 300, 0, 0, 2550, 3508, 0, 0, 0, 8,
     600, 50000, 2, 3072, {0, 0, 0, 0, 0, 0}, 8, 8, 8, 8,
     {5120, 5100, 2560, 2550, 2550, 2550}, {15360, 15300, 7680, 7650, 7650, 7650},
     {7680, 7650, 7650, 7650}, 162, 5282, 50000, 0, 2550, 0, 0, {}},
    {"origin offset -8 at 300 dpi subtracts 2",
     false, 0x13, 8, 0, 225, 225, 100, 0, 1913, 2000, 0, 0, 0, 0xFFF8,
     300, 75000, 3, 2048, {0, 0, 0, 0, 0, 0}, 8, 8, 8, 8,
     {2560, 2554, 1920, 1913, 1913, 1913}, {7680, 7662, 5760, 5739, 5739, 5739},
     {5760, 5739, 5739, 5739}, 210, 2770, 50000, 100, 1913, 0, 0, {}},
    {"origin offset larger than the origin gives 0",
     false, 0x13, 8, 0, 300, 300, 0, 0, 2550, 3508, 0, 0, 0, 0xFC18,
     600, 50000, 2, 3072, {0, 0, 0, 0, 0, 0}, 8, 8, 8, 8,
     {5120, 5100, 2560, 2550, 2550, 2550}, {15360, 15300, 7680, 7650, 7650, 7650},
     {7680, 7650, 7650, 7650}, 0, 5120, 50000, 0, 2550, 0, 0, {}},
    {"start counted leftwards from the origin",
     false, 0x13, 8, 0, 300, 300, 20, 0, 2550, 3508, 0x04, 0, 0, 0,
     600, 50000, 2, 3072, {0, 0, 0, 0, 0, 0}, 8, 8, 8, 8,
     {5120, 5100, 2560, 2550, 2550, 2550}, {15360, 15300, 7680, 7650, 7650, 7650},
     {7680, 7650, 7650, 7650}, 118, 5238, 50000, 20, 2550, 0, 0, {}},
    {"start counted leftwards floors at 0",
     false, 0x13, 8, 0, 300, 300, 100, 0, 2550, 3508, 0x04, 0, 0, 0,
     600, 50000, 2, 3072, {0, 0, 0, 0, 0, 0}, 8, 8, 8, 8,
     {5120, 5100, 2560, 2550, 2550, 2550}, {15360, 15300, 7680, 7650, 7650, 7650},
     {7680, 7650, 7650, 7650}, 0, 5120, 50000, 100, 2550, 0, 0, {}},
    {"feeder: the area is placed from the end of the feeder width",
     true, 0x13, 8, 0, 300, 300, 100, 0, 2000, 3300, 0, 0, 0, 0,
     300, 100000, 3, 2752, {0, 0, 0, 0, 0, 0}, 8, 8, 8, 8,
     {2000, 2000, 2000, 2000, 2000, 2000}, {6000, 6000, 6000, 6000, 6000, 6000},
     {6000, 6000, 6000, 6000}, 529, 2529, 50000, 100, 2000, 0, 0, {}},
    {"preview scans the whole bed width",
     false, 0x13, 8, 1, 300, 225, 0, 0, 2550, 2632, 0, 1, 0, 0,
     300, 100000, 3, 1536, {0, 0, 0, 0, 0, 0}, 8, 8, 8, 8,
     {2656, 2656, 2656, 2656, 2656, 2550}, {7968, 7968, 7968, 7968, 7968, 7650},
     {7968, 7968, 7968, 7650}, 79, 2735, 50000, 0, 2656, 0, 0, {}},
    {"magnified channels left of the middle start before the area",
     false, 0x13, 8, 0, 300, 300, 0, 0, 2550, 3508, 0, 0, 10100, 0,
     600, 50000, 2, 3072, {0, 0, 0, 0, 0, 0}, 8, 8, 8, 8,
     {5152, 5152, 2576, 2576, 2576, 2550}, {15456, 15456, 7728, 7728, 7728, 7650},
     {7728, 7728, 7728, 7650}, 132, 5284, 50000, 13, 2576, 1, 1, {2550, 2576, 9899, 13, 0}},
    {"shrunk channels right of the middle",
     false, 0x13, 8, 0, 300, 300, 1500, 0, 1000, 500, 0, 0, 9700, 0,
     600, 50000, 2, 3072, {0, 0, 0, 0, 0, 0}, 8, 8, 8, 8,
     {2016, 2000, 1008, 1000, 1000, 1000}, {6048, 6000, 3024, 3000, 3000, 3000},
     {3024, 3000, 3000, 3000}, 3142, 5158, 50000, 1492, 1000, 1, 0, {1000, 970, 10309, 1493, 1}},
    {"magnification in a preview",
     false, 0x13, 8, 1, 300, 225, 0, 0, 2550, 2632, 0, 1, 10100, 0,
     300, 100000, 3, 1536, {0, 0, 0, 0, 0, 0}, 8, 8, 8, 8,
     {2656, 2656, 2656, 2656, 2656, 2550}, {7968, 7968, 7968, 7968, 7968, 7650},
     {7968, 7968, 7968, 7650}, 31, 2687, 50000, 48, 2656, 1, 1, {2550, 2576, 9899, 13, 35}},
    {"shrunk channels in a preview",
     false, 0x13, 8, 1, 300, 225, 0, 0, 2550, 2632, 0, 1, 9700, 0,
     300, 100000, 3, 1536, {0, 0, 0, 0, 0, 0}, 8, 8, 8, 8,
     {2656, 2656, 2656, 2656, 2656, 2550}, {7968, 7968, 7968, 7968, 7968, 7650},
     {7968, 7968, 7968, 7650}, 31, 2687, 50000, 48, 2656, 1, 1, {2550, 2474, 10307, 38, 87}},
    {"channels shrunk so little that the middle stays put: the start moves to pixel 1",
     false, 0x13, 8, 0, 600, 300, 0, 0, 5100, 3508, 0, 0, 9999, 0,
     600, 100000, 2, 3072, {0, 0, 0, 0, 1, 1}, 8, 8, 8, 8,
     {5104, 5100, 5104, 5100, 5100, 5100}, {15312, 15300, 15312, 15300, 15300, 15300},
     {15312, 15300, 15300, 15300}, 157, 5261, 50000, 1, 5100, 1, 1, {5100, 5099, 10001, 0, 1}},
    {"magnification that changes no width turns the correction off",
     false, 0x13, 8, 0, 300, 300, 0, 0, 100, 100, 0, 0, 10001, 0,
     600, 50000, 2, 3072, {0, 0, 0, 0, 0, 0}, 8, 8, 8, 8,
     {224, 200, 112, 100, 100, 100}, {672, 600, 336, 300, 300, 300},
     {336, 300, 300, 300}, 158, 382, 50000, 0, 100, 0, 0, {}},
};
// clang-format on

void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class ScanGeometry : public PluginTest, public ::testing::WithParamInterface<GeometryCase> {};

// Fills in only what the record itself takes from the host. ScanType is left at 0 for the caller
// to choose, since the test needs a different type for each of its two calls; magnification,
// origin offset and preview are set outside the record.
stScanning_Param host_record(const GeometryCase& c)
{
    stScanning_Param p{};
    p.bADF_Scan = c.feeder;
    p.bC_Data = p.bC_Data_Host = c.code;
    p.DataLen = p.DataLen_Host = c.depth;
    p.ScanMode = c.mode;
    p.dwR_Main = c.r_main;
    p.dwR_Sub = c.r_sub;
    p.dwS_Main = c.s_main;
    p.dwS_Sub = c.s_sub;
    p.dwA_Main = c.a_main;
    p.dwA_Sub = c.a_sub;
    p.Shading_Mode = c.shading;
    return p;
}

}  // namespace

// Set_Scan_Geometry works from the optical resolution and averaging in the record and the line
// time in Scan_Info, which Set_Resolution_Param leaves behind, so the two calls must run in this
// order. The first uses type 8 because type 7 would ask the device for a magnification that no
// answer is scripted for.
TEST_P(ScanGeometry, DerivesEveryCountOfEveryStage)
{
    const GeometryCase& c = GetParam();
    stScanning_Param p = host_record(c);
    p.ScanType = 8;
    EXPECT_TRUE(scanner().Set_Resolution_Param(&p));
    p.ScanType = 7;
    // Must come after the resolution step: with type 8 that step resets the channel factors to
    // 10000 and switches the correction off, so a magnification set earlier would be lost.
    if (c.msa) set_magnification(c.msa);
    if (c.x_offset) set_origin_correction(c.x_offset);
    set_preview(c.preview);

    ASSERT_EQ(scanner().Set_Scan_Geometry(&p), 1);
    const stScan_Info& s = Scan_Info;
    EXPECT_EQ(p.dwR_ScanMain, c.scan_main);
    EXPECT_EQ(p.HW_Ave_factor, c.hw_ave);
    EXPECT_EQ(p.bCCDClk_Mode, c.clock_mode);
    EXPECT_EQ(s.Acc_Time, c.acc_time);
    EXPECT_EQ(s.Mono_Merge, c.flags.merge);
    EXPECT_EQ(s.Color_Line, c.flags.line);
    EXPECT_EQ(s.Mono_Discard_0, c.flags.discard0);
    EXPECT_EQ(s.Mono_Discard_A, 0);
    EXPECT_EQ(s.Mono_Discard_B, c.flags.discardB);
    EXPECT_EQ(s.ImageClean2_Noise, c.flags.noise);
    EXPECT_EQ(s.ImageClean2_VL, c.flags.vl);
    EXPECT_EQ(s.Mono_Extract_Color, c.code);
    EXPECT_EQ(s.LineHandShake, 1);
    EXPECT_EQ(s.bit_scan, c.bit_scan);
    EXPECT_EQ(s.bit_use, c.bit_use);
    EXPECT_EQ(s.bit_host, c.bit_host);
    EXPECT_EQ(p.DataLen, c.data_len);
    EXPECT_EQ((std::array<DWORD, 6>{s.pixel_to_scan_in_CCD, s.pixel_to_use_in_CCD, s.pixel_to_scan,
                                    s.pixel_to_L2L, s.pixel_to_use, s.pixel_to_host}),
              c.pixels);
    EXPECT_EQ((std::array<DWORD, 6>{s.dot_to_scan_in_CCD, s.dot_to_use_in_CCD, s.dot_to_scan,
                                    s.dot_to_L2L, s.dot_to_use, s.dot_to_host}),
              c.dots);
    EXPECT_EQ((std::array<DWORD, 4>{s.byte_scan_per_line, s.byte_L2L_per_line, s.byte_use_per_line,
                                    s.byte_host_per_line}),
              c.bytes);
    EXPECT_EQ(s.pixel_start, c.pixel_start);
    EXPECT_EQ(s.pixel_end, c.pixel_end);
    EXPECT_EQ((std::array<DWORD, 3>{IC_Red_threshold, IC_Green_threshold, IC_Blue_threshold}),
              (std::array<DWORD, 3>{c.threshold, c.threshold, c.threshold}));
    EXPECT_EQ((std::array<int, 4>{IC_K1, IC_K2, IC_K3, IC_K4}), (std::array<int, 4>{4, 3, 7, 10}));
    EXPECT_EQ(p.dwS_Main, c.out_s_main);
    EXPECT_EQ(p.dwA_Main, c.out_a_main);
    // The correction can end up off although a magnification was set: 100 pixels x 10001 / 10000
    // round back to 100, so no width changes and the flag is cleared.
    EXPECT_EQ(s.MSA_Correction, c.msa_on);
    EXPECT_EQ(MSA_minus_main, c.minus_main);
    // Rows without correction leave zoom empty, so the plan is compared only where one was made.
    // One magnification is set for the three channels, which is why each is held against the same
    // four numbers.
    if (c.msa_on) {
        EXPECT_EQ(Zoom_Info.FinalSize, c.zoom[0]);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("channel " + std::to_string(i));
            EXPECT_EQ(Zoom_Info.RawSize[i], c.zoom[1]);
            EXPECT_EQ(Zoom_Info.ZmRatio[i], c.zoom[2]);
            EXPECT_EQ(Zoom_Info.SkipMain[i], c.zoom[3]);
            EXPECT_EQ(Zoom_Info.PadPix[i], c.zoom[4]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(WorkedScans, ScanGeometry, ::testing::ValuesIn(geometry_cases));

// Combinations that no sample plan serves are refused, so the scan start cannot go on with
// the depths of the scan before.
TEST_F(PluginTest, GeometryRefusesSamplingNoPlanServes)
{
    struct Refused {
        BYTE code, depth, mode;
    };
    const Refused refused[] = {
        {0x13, 1, 0}, {0x12, 1, 0}, {0x13, 4, 0}, {0x40, 8, 0}, {0x40, 8, 1}};
    for (const Refused& r : refused) {
        SCOPED_TRACE("code " + std::to_string(r.code) + " depth " + std::to_string(r.depth));
        stScanning_Param p{};
        p.bC_Data = p.bC_Data_Host = 0x13;
        p.DataLen = p.DataLen_Host = 8;
        // 600 dpi without averaging is what turns the noise filter on here; at 300 dpi the flag
        // would be 0 from the start and its clearing below would prove nothing.
        p.dwR_Main = p.dwR_Sub = 600;
        p.dwA_Main = 5100;
        p.dwA_Sub = 100;
        p.ScanType = 8;
        EXPECT_TRUE(scanner().Set_Resolution_Param(&p));
        ASSERT_EQ(scanner().Set_Scan_Geometry(&p), 1);  // a colour scan leaves its flags behind
        ASSERT_EQ(Scan_Info.ImageClean2_Noise, 1);

        p.bC_Data = p.bC_Data_Host = r.code;
        p.DataLen = p.DataLen_Host = r.depth;
        p.ScanMode = r.mode;
        // The record is reused with its resolution and averaging, so code, depth and mode are what
        // cause the refusal. The refused call must leave DataLen as the host gave it, yet clear
        // the noise flag of the scan before.
        EXPECT_EQ(scanner().Set_Scan_Geometry(&p), 0);
        EXPECT_EQ(p.DataLen, r.depth);
        EXPECT_EQ(Scan_Info.ImageClean2_Noise, 0);
    }
    // A one-bit colour code is sampled in scan mode 1, one sample per pixel.
    stScanning_Param p{};
    p.bC_Data = p.bC_Data_Host = 0x13;
    p.DataLen = p.DataLen_Host = 1;
    p.ScanMode = 1;
    p.dwR_Main = p.dwR_Sub = 300;
    p.dwA_Main = 2550;
    p.dwA_Sub = 100;
    p.ScanType = 8;
    EXPECT_TRUE(scanner().Set_Resolution_Param(&p));
    EXPECT_EQ(scanner().Set_Scan_Geometry(&p), 1);
    EXPECT_EQ(Scan_Info.Mono_Discard_0, 1);
    EXPECT_EQ(Scan_Info.bit_scan, 1);
}

// Sets the record by hand instead of calling Set_Resolution_Param, which allows line times chosen
// to the unit around the bound. The bound depends on pixel_end, so both are checked.
TEST_F(PluginTest, LineTimeLeavesRoomToClockThePixelsOut)
{
    struct Case {
        const char* name;
        BYTE code, mode;
        DWORD s_main;
        DWORD acc_time, step;
        DWORD pixel_end, raised;
    };
    // 2560 pixels at 300 dpi from the origin 79: colour needs half the last pixel plus 23,
    // one sample per pixel (scan mode 1) a sixth of it, rounded up, plus 23.
    const Case cases[] = {
        {"colour at the bound", 0x13, 0, 0, 1342, 16, 2639, 1342},
        {"colour one below", 0x13, 0, 0, 1341, 16, 2639, 1357},
        {"colour raised onto the bound is raised again", 0x13, 0, 0, 1326, 16, 2639, 1358},
        {"one sample per pixel at the bound", 0x10, 1, 1, 464, 16, 2640, 464},
        {"one sample per pixel one below", 0x10, 1, 1, 463, 16, 2640, 479},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stScanning_Param p{};
        p.bC_Data = p.bC_Data_Host = c.code;
        p.DataLen = p.DataLen_Host = 8;
        p.ScanMode = c.mode;
        p.dwR_Main = 300;
        p.dwS_Main = c.s_main;
        p.dwA_Main = 2560;
        p.bCCDClk_Mode = 3;
        p.dwR_ScanMain = 300;
        p.HW_Ave_factor = p.SW_Ave_factor = 100000;
        // For colour the bound is 2639 / 2 + 23 = 1342. A starting time of 1342 stays, and 1341
        // takes one step to 1357. From 1326 one step lands on 1342 and a second follows to 1358: a
        // time that has been raised has to pass the bound, not just meet it.
        set_line_time(c.acc_time, c.step);
        ASSERT_EQ(scanner().Set_Scan_Geometry(&p), 1);
        EXPECT_EQ(Scan_Info.pixel_end, c.pixel_end);
        EXPECT_EQ(Scan_Info.Acc_Time, c.raised);
    }
}

// Averaging in software keeps the full 2000 pixels in the line up to the L2L stage and halves them
// only for use, whereas hardware averaging halves them before the scan stage. The line handshake
// is expected off here. The start still scales to the optical resolution: 3 pixels at 300 dpi are
// 6 at 600.
TEST_F(PluginTest, GeometryAppliesSoftwareAveragingOfTwoToOne)
{
    stScanning_Param p{};
    p.bC_Data = p.bC_Data_Host = 0x13;
    p.DataLen = p.DataLen_Host = 8;
    p.dwR_Main = 300;
    p.dwS_Main = 3;
    p.dwA_Main = 1000;
    p.LineCounter = 10;
    p.bCCDClk_Mode = 2;
    p.dwR_ScanMain = 600;
    p.HW_Ave_factor = 100000;
    p.SW_Ave_factor = 50000;
    set_line_time(3072, 128);

    ASSERT_EQ(scanner().Set_Scan_Geometry(&p), 1);
    EXPECT_EQ(Scan_Info.LineHandShake, 0);
    EXPECT_EQ(Scan_Info.pixel_to_use, 1000u);
    EXPECT_EQ(Scan_Info.pixel_to_L2L, 2000u);
    EXPECT_EQ(Scan_Info.pixel_to_scan, 2000u);
    EXPECT_EQ(Scan_Info.pixel_to_scan_in_CCD, 2000u);
    EXPECT_EQ(Scan_Info.pixel_to_use_in_CCD, 2000u);
    EXPECT_EQ(Scan_Info.pixel_start, 158u + 6u);

    p.SW_Ave_factor = 30000;
    EXPECT_EQ(scanner().Set_Scan_Geometry(&p), 0);
}

TEST_F(PluginTest, MagnificationPlanOfAWidthPast32BitProducts)
{
    // Width x magnification and width x 10000 exceed 32 bits; wrapped, the raw width is 0
    // and the ratio divides by it.
    stScanning_Param p{};
    p.bC_Data = p.bC_Data_Host = 0x13;
    p.DataLen = p.DataLen_Host = 8;
    p.dwR_Main = 300;
    // 2^31 times an even number is a multiple of 2^32, so in 32 bits both products would become
    // exactly 0. In 64 bits the raw width is 2147483648 x 10274 / 10000 = 2206324699.96, rounded
    // to 2206324700, which still fits a DWORD.
    p.dwA_Main = 0x80000000u;
    p.bCCDClk_Mode = 2;
    p.dwR_ScanMain = 600;
    p.HW_Ave_factor = p.SW_Ave_factor = 100000;
    set_magnification(10274);

    EXPECT_TRUE(scanner().Set_Scan_Geometry(&p));
    EXPECT_EQ(Zoom_Info.FinalSize, 0x80000000u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Zoom_Info.RawSize[i], 2206324700u) << "channel " << i;
        EXPECT_EQ(Zoom_Info.ZmRatio[i], 9733u) << "channel " << i;
    }
}

namespace {

Bytes msa_reply(DWORD r, DWORD g, DWORD b) { return le({{4, r}, {4, g}, {4, b}}); }

}  // namespace

// Green alone decides, and its value goes to the three channels: below 9700 it becomes 9700, above
// 10274 it becomes 10274. A green of 0 is the exception: it is not pulled up to 9700 but gives
// 10000 with the correction off. Red and blue differ from green in several cases to show that they
// are ignored.
TEST_F(PluginTest, MagnificationFollowsGreenWithinItsLimits)
{
    struct Case {
        DWORD r, g, b;
        DWORD expected;
        BOOL correction;
    };
    const Case cases[] = {
        {10000, 10000, 10000, 10000, 0}, {10300, 0, 10000, 10000, 0},
        {10300, 10100, 9500, 10100, 1},  {10000, 9600, 10000, 9700, 1},
        {10000, 9699, 10000, 9700, 1},   {10000, 9700, 10000, 9700, 1},
        {10000, 10274, 10000, 10274, 1}, {9000, 10275, 9000, 10274, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("green " + std::to_string(c.g));
        set_magnification_correction(false);
        device.expect({0x1E, 0x97}, "read magnification").answer(msa_reply(c.r, c.g, c.b));
        EXPECT_EQ(scanner().Read_Magnification(), 1);
        EXPECT_EQ((std::array<DWORD, 3>{Zoom_Info.Ch[0], Zoom_Info.Ch[1], Zoom_Info.Ch[2]}),
                  (std::array<DWORD, 3>{c.expected, c.expected, c.expected}));
        EXPECT_EQ(Scan_Info.MSA_Correction, c.correction);
    }
    EXPECT_DEVICE_DONE(device);
}

// Type 7 reads the magnification from the device; types 8, 9 and 10 do not. The resolution step
// resets the factors itself: Ch[1] is 10000 after its failed read, although Read_Magnification
// alone keeps what it found, as the last lines show.
TEST_F(PluginTest, ResolutionReadsMagnificationExceptForLampTests)
{
    stScanning_Param p{};
    p.bC_Data = 0x13;
    p.DataLen = 8;
    p.dwR_Main = p.dwR_Sub = 300;
    p.dwA_Sub = 100;
    p.ScanType = 7;
    device.expect({0x1E, 0x97}, "read magnification").answer(msa_reply(10300, 10100, 9500));
    EXPECT_TRUE(scanner().Set_Resolution_Param(&p));
    EXPECT_EQ(Scan_Info.MSA_Correction, 1);
    EXPECT_EQ(Zoom_Info.Ch[0], 10100u);

    // A failed read fails the set-up, with the correction off (the scan would come out
    // unmagnified); a lamp test leaves it off without asking.
    device.expect({0x1E, 0x97}, "read magnification").fail();
    EXPECT_FALSE(scanner().Set_Resolution_Param(&p));
    EXPECT_EQ(Scan_Info.MSA_Correction, 0);
    EXPECT_EQ(Zoom_Info.Ch[1], 10000u);
    for (BYTE type : {8, 9, 10}) {
        p.ScanType = type;
        // Planted so that the 10000 expected below has to come from a reset, not from an earlier
        // iteration.
        set_channel_magnification(1, 12345);
        EXPECT_TRUE(scanner().Set_Resolution_Param(&p));
        EXPECT_EQ(Zoom_Info.Ch[1], 10000u);
    }
    EXPECT_DEVICE_DONE(device);

    // A failed read keeps the factors it found.
    set_channel_magnification(0, 10100);
    device.expect({0x1E, 0x97}).answer({1, 2, 3}).fail();
    EXPECT_EQ(scanner().Read_Magnification(), 0);
    EXPECT_EQ(Zoom_Info.Ch[0], 10100u);
}

// The exchange is a command, an acknowledgement, a byte choosing flatbed (0) or feeder (1) and,
// for the flatbed alone, ten bytes back. For the feeder Get_Origin returns 1 without waiting for a
// reply.
TEST_F(PluginTest, OriginIsReadForTheFlatbedOnly)
{
    device.expect({0x1E, 0x87}).answer({0x06}).expect({0x00}, "flatbed");
    // The first byte is the result, and the last eight are four words, low byte first: F8 FF is
    // 0xFFF8, an offset of -8. The 0xEE between them belongs to no field checked here.
    device.answer({0x01, 0xEE, 0xF8, 0xFF, 0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A}, "origin");
    EXPECT_EQ(scanner().Get_Origin(0), 1);
    EXPECT_EQ(Origin_Info.result, 1);
    EXPECT_EQ(Origin_Info.X_Offset, 0xFFF8);
    EXPECT_EQ(Origin_Info.Y_Offset, 0x1234);
    EXPECT_EQ(Origin_Info.X_Hole, 0x5678);
    EXPECT_EQ(Origin_Info.Y_Hole, 0x9ABC);

    device.expect({0x1E, 0x87}).answer({0x06}).expect({0x01}, "feeder: nothing to read");
    EXPECT_EQ(scanner().Get_Origin(1), 1);

    // The reply breaks off after three bytes, the third being the low half of X_Offset. The offset
    // from the first read must survive, so it may not be overwritten before the whole reply is in.
    device.expect({0x1E, 0x87}).answer({0x06}).expect({0x00}).answer({0x00, 0x00, 0x05}).fail();
    EXPECT_EQ(scanner().Get_Origin(0), 0);
    EXPECT_EQ(Origin_Info.X_Offset, 0xFFF8);

    device.expect({0x1E, 0x87}).answer({0x15}, "refused");
    EXPECT_EQ(scanner().Get_Origin(0), 0);
    EXPECT_DEVICE_DONE(device);
}

// Feeds the resolution of each table row back into Set_Motor_Ratio and expects the row's own pair,
// which holds tables and computation in step; a row not in lowest terms fails here. For 300 dpi
// the flatbed gives 300 / 800 = 3 : 8 and the feeder 300 / 300 = 1 : 1.
TEST_F(PluginTest, MotorRatioReducesEveryTableResolutionToItsRow)
{
    auto check = [&](const stSub_Res& row, BOOL feeder) {
        stScanning_Param p{};
        p.bADF_Scan = feeder;
        p.dwR_Sub = row.dwR_Sub;
        EXPECT_EQ(scanner().Set_Motor_Ratio(&p), 1);
        EXPECT_EQ(p.bTgSn, row.wSn) << row.dwR_Sub;
        EXPECT_EQ(p.bTgRn, row.wRn) << row.dwR_Sub;
    };
    for (const auto& group : Sub_Res_Table)
        for (const stSub_Res& row : group) check(row, 0);
    for (const auto& group : Adf_Sub_Res_Table)
        for (const stSub_Res& row : group) check(row, 1);

    // 75 dpi falls back to the 2400 row (3 : 1); the motor ratio is the true one.
    stScanning_Param p{};
    p.dwR_Sub = 75;
    EXPECT_EQ(scanner().Set_Motor_Ratio(&p), 1);
    EXPECT_EQ(p.bTgSn, 3);
    EXPECT_EQ(p.bTgRn, 32);
}

// Each part of the ratio has to fit a byte. 8192 / 800 reduces to 256 : 25 and 1 / 800 stays 1 :
// 800, each with one part too large, and 0 gives no ratio. On failure the 3 : 1 already in the
// record stays untouched.
TEST_F(PluginTest, MotorRatioKeepsTheTableRatioWhenNoByteRatioExists)
{
    for (DWORD sub : {0u, 8192u, 1u}) {
        stScanning_Param p{};
        p.dwR_Sub = sub;
        p.bTgSn = 3;
        p.bTgRn = 1;
        EXPECT_EQ(scanner().Set_Motor_Ratio(&p), 0) << sub;
        EXPECT_EQ(p.bTgSn, 3) << sub;
        EXPECT_EQ(p.bTgRn, 1) << sub;
    }
}

// The six DWORD fields get values that differ from one another, so a swapped pair would show.
// bN_Data and bMainZoom are set in the source as well, but lie outside the comparison and must not
// be copied.
TEST_F(PluginTest, SavedSettingsAreTheFieldsAPageIsComparedBy)
{
    stESC_CMD settings{};
    settings.dwR_Main = 300;
    settings.dwR_Sub = 600;
    settings.dwS_Main = 1;
    settings.dwS_Sub = 2;
    settings.dwA_Main = 3;
    settings.dwA_Sub = 4;
    settings.bC_Data = 0x13;
    settings.bD_Data = 8;
    settings.bOption = 1;
    settings.bG_Data = 1;
    settings.bLineCounter = 30;
    settings.bZ_Data = 4;
    settings.bThreshold = 0x80;
    settings.bShading = 5;
    settings.bN_Data = 7;
    settings.bMainZoom = 9;
    stESC_CMD saved{};
    // Markers that differ from the source's 7 and 9; they survive only if Save_Scan_Settings
    // copies chosen fields rather than assigning the whole struct.
    saved.bN_Data = 0x55;
    saved.bMainZoom = 0x66;
    set_previous_page_settings(saved);

    scanner().Save_Scan_Settings(settings);
    const stESC_CMD& s = ESC_CMD_Saved;
    EXPECT_EQ(
        (std::array<DWORD, 6>{s.dwR_Main, s.dwR_Sub, s.dwS_Main, s.dwS_Sub, s.dwA_Main, s.dwA_Sub}),
        (std::array<DWORD, 6>{300, 600, 1, 2, 3, 4}));
    EXPECT_EQ((std::array<int, 8>{s.bC_Data, s.bD_Data, s.bOption, s.bG_Data, s.bLineCounter,
                                  s.bZ_Data, s.bThreshold, s.bShading}),
              (std::array<int, 8>{0x13, 8, 1, 1, 30, 4, 0x80, 5}));
    EXPECT_EQ(s.bN_Data, 0x55);
    EXPECT_EQ(s.bMainZoom, 0x66);
}
