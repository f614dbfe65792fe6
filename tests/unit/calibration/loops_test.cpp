// The calibration loops and the shading captures against a small sensor model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "cal_device.h"
#include "calibration/afe_tables.h"
#include "platform/shims.h"
#include "plugin_fixture.h"

namespace {

class Loops : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        model.connect();
        colour_scan();
    }

    // A 600-dpi colour scan of 500 CCD pixels.
    void colour_scan()
    {
        param = {};
        param.dwR_Main = 600;
        param.dwR_Sub = 300;
        param.dwR_ScanMain = 600;
        param.bCCDClk_Mode = 2;
        param.bC_Data = param.bC_Data_Host = 0x13;
        param.DataLen = param.DataLen_Host = 8;
        param.HW_Ave_factor = param.SW_Ave_factor = 100000;
        param.bTgSn = 3;
        param.bTgRn = 8;
        param.Gamma = 3;
        Scan_Info.Acc_Time = 3072;
        Scan_Info.pixel_start = 158;
        Scan_Info.pixel_to_scan_in_CCD = 512;
        Scan_Info.dot_to_scan_in_CCD = 3 * 512;
        Scan_Info.pixel_to_use_in_CCD = 500;
        Scan_Info.dot_to_use_in_CCD = 3 * 500;
        Scan_Info.Mono_Discard_0 = 0;
    }

    void single_channel_scan(BYTE code)
    {
        param.bC_Data = param.bC_Data_Host = code;
        param.ScanMode = 1;
        Scan_Info.Mono_Discard_0 = 1;
        Scan_Info.dot_to_scan_in_CCD = Scan_Info.pixel_to_scan_in_CCD;
        Scan_Info.dot_to_use_in_CCD = Scan_Info.pixel_to_use_in_CCD;
    }

    // Level the gain loop measures: mean of the four line maxima of the 8-pixel averages.
    int strip_level(int c) const
    {
        double best = 0;
        for (DWORD x = 158; x + 8 <= 158 + 4992; x += 8) {
            double sum = 0;
            for (DWORD k = 0; k < 8; ++k) sum += model.sample(c, x + k);
            best = std::max(best, sum / 8);
        }
        return static_cast<int>(best) >> 8;
    }

    BYTE gain(int c) const { return c == 0 ? Afe_Setting.R_Gain : c == 1 ? Afe_Setting.G_Gain : Afe_Setting.B_Gain; }

    void release_shading_table()
    {
        if (scanner().Shading_Table) FreeHeapBlock(Heap_Handle, 0, scanner().Shading_Table);
        scanner().Shading_Table = nullptr;
    }

    void TearDown() override
    {
        release_shading_table();
        PluginTest::TearDown();
    }

    CalDevice model;
    stScanning_Param param{};
};

TEST_F(Loops, ColourCalibrationConverges)
{
    ASSERT_EQ(scanner().Run_Calibration(param), 1);
    EXPECT_TRUE(model.errors.empty()) << model.errors.front();
    EXPECT_EQ(scanner().DataBuffer, nullptr);

    // The device's registers are the plug-in's, and they put the white strip and the black
    // of the shielded pixels in their windows.
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(model.afe[8 + c], gain(c)) << "channel " << c;
        EXPECT_GE(strip_level(c), 220) << "channel " << c;
        EXPECT_LE(strip_level(c), 234) << "channel " << c;
        const double black = model.sample(c, 30);
        EXPECT_GE(black, 1024) << "channel " << c;
        EXPECT_LE(black, 1536) << "channel " << c;
    }
    EXPECT_EQ(model.afe[0] | model.afe[1] << 8, Afe_Setting.R_Offset);
    // The record's exposure and gain already suit: one pass of the light loop, at the
    // record's exposure rescaled to the level 224.
    const std::set<DWORD> shutters(model.capture_shutters.begin(), model.capture_shutters.end());
    EXPECT_EQ(shutters.size(), 1u);
    EXPECT_EQ(Led_Shutter_Time, model.capture_shutters.front());
    EXPECT_NEAR(Led_Shutter_Time, 200.0 * Afe_Gain_Table[Light_Cal.MinGain] / 1164 * 224 / Light_Cal.Level, 1.0);
}

TEST_F(Loops, OverBrightLampLowersTheExposure)
{
    model.lamp = 2.0;
    ASSERT_EQ(scanner().Run_Calibration(param), 1);
    const std::vector<DWORD>& shutters = model.capture_shutters;
    // Passes of the gain loop at 100 %, 85 %, 72.25 % ... of the first exposure.
    std::vector<DWORD> passes;
    for (DWORD s : shutters)
        if (passes.empty() || passes.back() != s) passes.push_back(s);
    ASSERT_GE(passes.size(), 2u);
    EXPECT_LE(passes.size(), 6u);
    for (size_t i = 1; i < passes.size(); ++i) EXPECT_NEAR(passes[i], passes[0] * std::pow(0.85, i), 1.0);
    EXPECT_EQ(Led_Shutter_Time, passes.back());
    // It stopped once some gain was left to adjust with, and the white is in the window.
    EXPECT_GT(std::min({gain(0), gain(1), gain(2)}), 2);
    for (int c = 0; c < 3; ++c) {
        EXPECT_GE(strip_level(c), 220) << "channel " << c;
        EXPECT_LE(strip_level(c), 234) << "channel " << c;
    }
}

TEST_F(Loops, DeadChannelEndsAtTheTopRegister)
{
    model.sensitivity[2] = 0;
    ASSERT_EQ(scanner().Run_Calibration(param), 1);
    EXPECT_EQ(Afe_Setting.B_Gain, 63);
    EXPECT_GE(strip_level(0), 220);
    EXPECT_LE(strip_level(1), 234);
}

TEST_F(Loops, GainLoopGivesUpAfterTenCaptures)
{
    // A lamp that swings by 30 % between captures: every capture changes a register.
    model.flicker = 0.3;
    EXPECT_EQ(scanner().Run_Calibration(param), 0);
    EXPECT_EQ(model.captures, 10);
    EXPECT_EQ(scanner().DataBuffer, nullptr);
}

TEST_F(Loops, SingleChannelCalibratesTheChosenRegisters)
{
    struct Case {
        BYTE code;
        int channel;
    };
    for (const Case& c : {Case{0x00, 1}, Case{0x10, 0}, Case{0x30, 2}}) {
        single_channel_scan(c.code);
        Afe_Setting = {};
        ASSERT_EQ(scanner().Run_Calibration(param), 1) << "code " << int(c.code);
        for (int other = 0; other < 3; ++other)
            if (other != c.channel) {
                EXPECT_EQ(gain(other), 0) << "code " << int(c.code);
            }
        EXPECT_GE(strip_level(c.channel), 220) << "code " << int(c.code);
        EXPECT_LE(strip_level(c.channel), 234) << "code " << int(c.code);
        const double black = model.sample(c.channel, 30);
        EXPECT_GE(black, 1024) << "code " << int(c.code);
        EXPECT_LE(black, 1536) << "code " << int(c.code);
    }
}

TEST_F(Loops, MalformedFactoryRecordIsContained)
{
    // Level 0 counts as 1: the exposure is the record's x 224, then lowered pass by pass.
    model.record_patch = {{0, 6}, {1, 6}, {2, 6}, {7, 0}, {8, 0}, {9, 0}};
    ASSERT_EQ(scanner().Run_Calibration(param), 1);
    EXPECT_EQ(model.capture_shutters.front(), 200u * 224);

    // A gain register of 200 reads as register 63 (6655): 200 x 6655 / 1164 at level 224.
    CalDevice second;
    second.connect();
    second.record_patch = {{0, 200}, {1, 200}, {2, 200}, {7, 224}, {8, 224}, {9, 224}};
    ASSERT_EQ(scanner().Run_Calibration(param), 1);
    EXPECT_EQ(second.capture_shutters.front(), 1143u);
}

TEST_F(Loops, ShadingTableRebuildsTheReferences)
{
    model.dark_ripple = 40;
    ASSERT_EQ(scanner().Run_Calibration(param), 1);
    // The white reference is taken less the black of the shielded pixels 12..27.
    double shielded_black[3];
    for (int c = 0; c < 3; ++c) {
        DWORD sum = 0;
        for (DWORD x = 12; x < 28; ++x) sum += static_cast<WORD>(model.sample(c, x));
        shielded_black[c] = sum / 16;
    }
    ASSERT_EQ(scanner().Shading_Calibration(param), 1);
    EXPECT_TRUE(model.errors.empty()) << model.errors.front();
    EXPECT_EQ(model.lamp_select, 1);  // back on after the lamp-off capture
    EXPECT_EQ(scanner().DataBuffer, nullptr);
    EXPECT_EQ(scanner().White_Table, nullptr);
    EXPECT_EQ(scanner().Black_Table, nullptr);
    ASSERT_NE(scanner().Shading_Table, nullptr);
    EXPECT_EQ(scanner().Shading_Table_byte_size, 2u * 3 * 512);

    // Unpack each word as the device does and compare with what the model delivers.
    const BYTE tbc = Scan_Info.bTBC;
    const BYTE black_shift = Scan_Info.bTBSHC & 0x0F;
    const BYTE white_shift = Scan_Info.bTBSHC >> 4;
    const WORD black_level[3] = {Black_Level.RA, Black_Level.GA, Black_Level.BA};
    double worst_black = 0, worst_white = 0;
    for (DWORD p = 0; p < Scan_Info.pixel_to_use_in_CCD; ++p) {
        const DWORD x = Scan_Info.pixel_start + p;
        for (int c = 0; c < 3; ++c) {
            const WORD word = scanner().Shading_Table[3 * p + c];
            const double black = black_level[c] +
                                 ((word & ((1 << (8 - tbc)) - 1)) << black_shift);
            const double white = Scan_Info.wWhiteOffset[c] + ((word >> (8 - tbc)) << white_shift);
            // Lamp off: the dark signal. Lamp on: less the black of the shielded pixels.
            model.lamp_select = 0;
            model.shutter = 0;
            const double dark = model.sample(c, x);
            model.lamp_select = 1;
            model.shutter = Led_Shutter_Time;
            const double lit = std::floor(model.sample(c, x) - shielded_black[c]);
            worst_black = std::max(worst_black, std::abs(black - dark) / (1 << black_shift));
            worst_white = std::max(worst_white, std::abs(white - lit) / (1 << white_shift));
        }
    }
    // Within the bits the shifts drop, plus the truncation of the averages.
    EXPECT_LE(worst_black, 2.0);
    EXPECT_LE(worst_white, 2.0);
    for (DWORD k = Scan_Info.dot_to_use_in_CCD; k < Scan_Info.dot_to_scan_in_CCD; ++k)
        ASSERT_EQ(scanner().Shading_Table[k], 0) << "sample " << k;
}

TEST_F(Loops, SingleChannelShadingKeepsOneLevel)
{
    single_channel_scan(0x20);
    ASSERT_EQ(scanner().Run_Calibration(param), 1);
    ASSERT_EQ(scanner().Shading_Calibration(param), 1);
    EXPECT_EQ(Black_Level.RA, Black_Level.GB);
    EXPECT_EQ(Black_Level.RA, Black_Level.BB);
    EXPECT_EQ(Scan_Info.wWhiteOffset[0], Scan_Info.wWhiteOffset[1]);
    EXPECT_EQ(Scan_Info.wWhiteOffset[0], Scan_Info.wWhiteOffset[2]);
    EXPECT_EQ(scanner().Shading_Table_byte_size, 2u * 512);
}

TEST_F(Loops, AFailedTransferAnywhereLeavesNothingBehind)
{
    // A narrow 300-dpi scan keeps the sweep short.
    param.dwR_ScanMain = 300;
    param.bCCDClk_Mode = 3;
    Scan_Info.pixel_start = 79;
    Scan_Info.pixel_to_scan_in_CCD = 128;
    Scan_Info.dot_to_scan_in_CCD = 3 * 128;
    Scan_Info.pixel_to_use_in_CCD = 120;
    Scan_Info.dot_to_use_in_CCD = 3 * 120;
    model.record_mode = 4;
    ASSERT_EQ(scanner().Run_Calibration(param), 1);
    ASSERT_EQ(scanner().Shading_Calibration(param), 1);
    release_shading_table();
    const long total = model.transfers;
    int failures = 0;
    for (long k = 1; k <= total; ++k) {
        CalDevice faulty;
        faulty.connect();
        faulty.fail_transfer = k;
        faulty.record_mode = 4;
        const BOOL ok = scanner().Run_Calibration(param) && scanner().Shading_Calibration(param);
        failures += !ok;
        EXPECT_EQ(scanner().DataBuffer, nullptr) << "transfer " << k;
        EXPECT_EQ(Scan_Info.Scan_In_Progress, 0) << "transfer " << k;
        EXPECT_EQ(scanner().White_Table, nullptr) << "transfer " << k;
        EXPECT_EQ(scanner().Black_Table, nullptr) << "transfer " << k;
        if (!ok) {
            EXPECT_EQ(scanner().Shading_Table, nullptr) << "transfer " << k;
        }
        release_shading_table();
    }
    // Only the few exchanges whose result the programming ignores may fail unnoticed.
    EXPECT_GT(failures, total * 9 / 10);
    // And the plug-in is still usable.
    model.connect();
    EXPECT_EQ(scanner().Run_Calibration(param), 1);
    EXPECT_EQ(scanner().Shading_Calibration(param), 1);
}

}  // namespace
