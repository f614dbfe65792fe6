// The decisions of the calibration loops and the shading analyses, as tables of cases.
#include <gtest/gtest.h>

#include <vector>

#include "calibration/afe.h"
#include "calibration/afe_tables.h"
#include "platform/shims.h"
#include "plugin_fixture.h"
#include "scan_state.h"

namespace {

class Decisions : public PluginTest {};

TEST_F(Decisions, GainFactorSaturatesAtTheTopRegister)
{
    const std::pair<WORD, WORD> cases[] = {{0, 1001}, {2, 1053}, {6, 1164}, {63, 6655}, {64, 6655}, {0xFFFF, 6655}};
    for (auto [reg, factor] : cases) EXPECT_EQ(Gain_Factor(reg), factor) << "register " << reg;
}

TEST_F(Decisions, GainStep)
{
    struct Case {
        BYTE gain;
        DWORD level;
        BYTE code;
        BYTE gain_after;
    };
    const Case cases[] = {
        {10, 220, 1, 10},  {10, 234, 1, 10},  {10, 227, 1, 10},  // in the window: no change
        {63, 219, 4, 63},  {0, 235, 3, 0},                       // at a limit
        {10, 235, 5, 9},   // 1287 * 224 / 235 = 1226 -> register 9 (1255)
        {62, 219, 5, 63},  // 6349 * 224 / 219 = 6493 -> 63
        {0, 100, 5, 32},   // 1001 * 2.24 = 2242 -> register 32 (2276)
    };
    for (const Case& c : cases) {
        BYTE gain = c.gain;
        EXPECT_EQ(Gain_Step(&gain, c.level, 224, 220, 234), c.code)
            << "register " << int(c.gain) << " level " << c.level;
        EXPECT_EQ(gain, c.gain_after) << "register " << int(c.gain) << " level " << c.level;
    }
}

TEST_F(Decisions, ComputeGainRegister)
{
    struct Case {
        BYTE gain;
        DWORD level;
        DWORD target;
        BYTE result;
    };
    const Case cases[] = {
        {0, 0, 224, 63},     // level 0 counts as 1: 224224 is above every factor
        {63, 254, 224, 32},  // clipped at the top register
        {63, 253, 224, 61},  // 6655 * 224 / 253 = 5892 -> 6066
        {10, 200, 224, 15},  // 1287 * 1.12 = 1441 -> 1459: never lower when the target is above
        {10, 225, 224, 9},   // computes 10 again, but a step down always moves
        {6, 224, 224, 6},    // exactly on an entry
        {40, 50, 224, 63},   // 12821 is above the table
        {200, 250, 224, 61}, // an out-of-range register reads as 63: 5962 -> 6066
        {0, 250, 224, 0},    // nothing below register 0
    };
    for (const Case& c : cases) {
        BYTE gain = c.gain;
        Compute_Gain_Register(&gain, c.level, c.target);
        EXPECT_EQ(gain, c.result) << "register " << int(c.gain) << " level " << c.level;
    }
}

TEST_F(Decisions, AdjustOffsetBit)
{
    struct Case {
        WORD offset;
        DWORD level;
        WORD param;
        BOOL prevret;
        BOOL result;
        WORD offset_after;
    };
    const Case cases[] = {
        {0xC0, 1537, 0x40, 0, 0, 0x80},  // too bright: the bit goes
        {0x80, 1536, 0x40, 0, 1, 0xC0},  // in the window, bit set
        {0x80, 1024, 0x40, 0, 1, 0xC0},
        {0x80, 1023, 0x40, 0, 0, 0xC0},  // too dark: the bit stays
        {0x80, 1200, 0x40, 1, 1, 0x80},  // passed before: not set again
        {0x80, 100, 0x01, 1, 0, 0x80},
    };
    for (const Case& c : cases) {
        scanner().ADC_offset[1] = c.offset;
        EXPECT_EQ(scanner().Adjust_Offset_Bit(1, c.level, c.param, c.prevret), c.result) << "level " << c.level;
        EXPECT_EQ(scanner().ADC_offset[1], c.offset_after) << "level " << c.level;
    }
}

// Colour reference tables of a few pixels: samples 3 p + c.
class Analysis : public PluginTest {
protected:
    void load(LPWORD& table, std::vector<WORD> samples)
    {
        table = static_cast<LPWORD>(AllocHeapBlock(Heap_Handle, 0, 2 * samples.size()));
        std::copy(samples.begin(), samples.end(), table);
    }
    void geometry(DWORD used_pixels, DWORD scanned_samples)
    {
        set_ccd_window({0, 0, scanned_samples, used_pixels, 3 * used_pixels});
    }
    void TearDown() override
    {
        for (LPWORD* table : {&scanner().Black_Table, &scanner().White_Table, &scanner().Shading_Table}) {
            if (*table) FreeHeapBlock(Heap_Handle, 0, *table);
            *table = nullptr;
        }
        PluginTest::TearDown();
    }
};

TEST_F(Analysis, BlackSpreadSetsTheBorderAndTheShift)
{
    struct Case {
        WORD spread;
        BYTE tbc;
        BYTE shift;
    };
    const Case cases[] = {{0, 3, 0},   {31, 3, 0},  {32, 2, 0},  {63, 2, 0},   {64, 1, 0},    {127, 1, 0},
                          {128, 0, 0}, {255, 0, 0}, {256, 0, 1}, {511, 0, 1},  {512, 0, 2},   {4096, 0, 5},
                          {32767, 0, 7}, {32768, 0, 8}, {65535, 0, 8}};
    for (const Case& c : cases) {
        geometry(2, 6);
        // The spread is in blue; red and green spread less.
        load(scanner().Black_Table, {7, 9, 0, 8, 10, c.spread});
        set_shading_coefficients(0, 0x30);  // a white shift already there is kept
        scanner().Analyse_Black_Table();
        EXPECT_EQ(Scan_Info.bTBC, c.tbc) << "spread " << c.spread;
        EXPECT_EQ(Scan_Info.bTBSHC, 0x30 | c.shift) << "spread " << c.spread;
        FreeHeapBlock(Heap_Handle, 0, scanner().Black_Table);
        scanner().Black_Table = nullptr;
    }
}

TEST_F(Analysis, WhiteSpreadSetsTheShift)
{
    struct Case {
        BYTE tbc;
        WORD spread;
        BYTE shift;
    };
    const Case cases[] = {{3, 2047, 0}, {3, 2048, 1}, {0, 255, 0},  {0, 256, 1},
                          {0, 511, 1},  {0, 512, 2},  {1, 511, 0},  {0, 65535, 8}};
    for (const Case& c : cases) {
        geometry(2, 6);
        load(scanner().White_Table, {50000, 40000, 0, 50001, 40002, c.spread});
        set_shading_coefficients(c.tbc, 0x02);
        scanner().Analyse_White_Table();
        EXPECT_EQ(Scan_Info.bTBSHC, 0x02 | c.shift << 4) << "bTBC " << int(c.tbc) << " spread " << c.spread;
        EXPECT_EQ(scanner().White_Table[5], c.spread >> c.shift) << "spread " << c.spread;
        FreeHeapBlock(Heap_Handle, 0, scanner().White_Table);
        scanner().White_Table = nullptr;
    }
}

TEST_F(Analysis, PacksBlackLowAndWhiteHigh)
{
    // Two used pixels of a line of eight samples. Pixel 2 (samples 6, 7) is scanned but not
    // used: its extreme values must not enter the statistics, and its words stay 0.
    geometry(2, 8);
    load(scanner().Black_Table, {10, 20, 5, 310, 20, 5, 65535, 0});
    load(scanner().White_Table, {40000, 30000, 20000, 40600, 30001, 20000, 0, 65535});
    load(scanner().Shading_Table, std::vector<WORD>(8, 0));

    EXPECT_EQ(scanner().Build_Shading_Table(), 1);
    // Black spread 300: border at bit 8, black shift 1. White spread 600 > 2 x 256: shift 2.
    EXPECT_EQ(Scan_Info.bTBC, 0);
    EXPECT_EQ(Scan_Info.bTBSHC, 0x21);
    const WORD* table = scanner().Shading_Table;
    EXPECT_EQ(table[3], (300 >> 1) | (600 >> 2) << 8);
    EXPECT_EQ(table[4], 0);  // green white deviation 1, shifted away
    for (int k : {0, 1, 2, 5, 6, 7}) EXPECT_EQ(table[k], 0) << "sample " << k;
    EXPECT_EQ(Black_Level.RA, 10);
    EXPECT_EQ(Black_Level.RB, 10);
    EXPECT_EQ(Black_Level.GA, 20);
    EXPECT_EQ(Black_Level.GB, 20);
    EXPECT_EQ(Black_Level.BA, 5);
    EXPECT_EQ(Black_Level.BB, 5);
    EXPECT_EQ(Scan_Info.wWhiteOffset[0], 40000);
    EXPECT_EQ(Scan_Info.wWhiteOffset[1], 30000);
    EXPECT_EQ(Scan_Info.wWhiteOffset[2], 20000);
    EXPECT_EQ(scanner().Black_Table, nullptr);
    EXPECT_EQ(scanner().White_Table, nullptr);
}

TEST_F(Analysis, NarrowBlackLeavesElevenBitsForWhite)
{
    geometry(2, 6);
    load(scanner().Black_Table, {100, 50, 50, 131, 50, 50});
    load(scanner().White_Table, {1000, 900, 900, 3047, 900, 900});
    load(scanner().Shading_Table, std::vector<WORD>(6, 0));
    scanner().Build_Shading_Table();
    EXPECT_EQ(Scan_Info.bTBC, 3);
    EXPECT_EQ(Scan_Info.bTBSHC, 0);
    EXPECT_EQ(scanner().Shading_Table[3], 0xFFFF);  // 31 | 2047 << 5
    EXPECT_EQ(scanner().Shading_Table[0], 0);
}

}  // namespace
