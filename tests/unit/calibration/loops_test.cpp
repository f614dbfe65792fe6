// The calibration loops and the shading captures against a small sensor model.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "cal_device.h"
#include "calibration/afe_tables.h"
#include "platform/shims.h"
#include "plugin_fixture.h"
#include "scan_state.h"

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
        set_line_time(3072);
        set_ccd_window({158, 512, 3 * 512, 500, 3 * 500});
        set_single_channel(false);
    }

    void single_channel_scan(BYTE code)
    {
        param.bC_Data = param.bC_Data_Host = code;
        param.ScanMode = 1;
        set_single_channel(true);
        const stScan_Info& s = Scan_Info;
        set_ccd_window({s.pixel_start, s.pixel_to_scan_in_CCD, s.pixel_to_scan_in_CCD,
                        s.pixel_to_use_in_CCD, s.pixel_to_use_in_CCD});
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
    // The colour codes select no channel: the device reads green for them.
    for (const Case& c : {Case{0x00, 1}, Case{0x10, 0}, Case{0x30, 2}, Case{0x12, 1}, Case{0x13, 1}}) {
        single_channel_scan(c.code);
        set_front_end({});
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

TEST_F(Loops, GainLoopEndsByItsExitRules)
{
    using Levels = std::array<BYTE, 3>;
    struct Case {
        const char* name;
        std::vector<Levels> levels;  // strip white of successive captures, repeated
        int captures;
        BOOL result;
        Levels registers;
    };
    const Levels bright_red = {250, 227, 227};  // red too bright at register 0: code 3
    const Levels green_low = {250, 100, 227};   // and green's register changes: code 5
    // Blue at level 1 goes to register 63 (code 5), then stays too dark there (code 4).
    const Case cases[] = {
        {"all in the window at once", {{227, 227, 227}}, 1, 1, {0, 0, 0}},
        {"too bright for three captures", {bright_red}, 3, 1, {0, 0, 0}},
        {"a register change elsewhere postpones the end", {green_low, green_low, green_low, bright_red}, 4, 1,
         {0, 63, 0}},
        {"a capture in the window restarts the count",
         {bright_red, bright_red, {227, 100, 227}, bright_red, bright_red, bright_red}, 6, 1, {0, 32, 0}},
        {"too bright is judged before too dark", {{250, 227, 1}}, 3, 1, {0, 0, 63}},
        {"too dark for three captures", {{227, 227, 1}}, 4, 1, {0, 0, 63}},
        {"a register changing in every capture gives up after ten", {{100, 227, 227}, {240, 227, 227}}, 10, 0,
         {62, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalDevice cal_device;
        cal_device.connect();
        cal_device.gain_levels = c.levels;
        EXPECT_EQ(scanner().Gain_Calibration(param), c.result);
        EXPECT_EQ(cal_device.captures, c.captures);
        EXPECT_EQ((Levels{gain(0), gain(1), gain(2)}), c.registers);
        EXPECT_EQ(scanner().DataBuffer, nullptr);
    }
}

TEST_F(Loops, LightLoopShortensTheExposureWhileTheGainHasNoRoom)
{
    struct Case {
        const char* name;
        BYTE code;
        BYTE level;  // of the first capture of each gain loop; the second is in the window
        int passes;
    };
    // Level 214 takes a channel from register 0 to register 2 (factor 1053), 210 to 3.
    const Case cases[] = {
        {"colour ending at register 2", 0x13, 214, 6},
        {"colour ending at register 3", 0x13, 210, 1},
        {"a single channel is judged by its own register", 0x10, 210, 1},
        {"single channel ending at register 2", 0x10, 214, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        colour_scan();
        if (c.code != 0x13) single_channel_scan(c.code);
        CalDevice cal_device;
        cal_device.connect();
        cal_device.gain_levels = {{c.level, c.level, c.level}, {227, 227, 227}};
        ASSERT_EQ(scanner().Led_Calibration(param), 1);
        ASSERT_EQ(cal_device.captures, 2 * c.passes);
        for (int pass = 1; pass < c.passes; ++pass)
            EXPECT_NEAR(cal_device.capture_shutters[2 * pass], cal_device.capture_shutters[0] * std::pow(0.85, pass), 1.0)
                << "pass " << pass;
        EXPECT_EQ(Led_Shutter_Time, cal_device.capture_shutters.back());
    }
}

TEST_F(Loops, ShieldMeasurementsCountOnlyTheShieldedPixels)
{
    // At 300 dpi 16 pixels are scanned from 6 but only the 12 shielded ones are measured;
    // here the other four see the lamp.
    param.dwR_ScanMain = 300;
    param.bCCDClk_Mode = 3;
    model.record_mode = 4;
    model.shield_end = 18;
    ASSERT_EQ(scanner().Run_Calibration(param), 1);
    for (int c = 0; c < 3; ++c) {
        const double black = model.sample(c, 10);
        EXPECT_GE(black, 1024) << "channel " << c;
        EXPECT_LE(black, 1536) << "channel " << c;
    }
    ASSERT_EQ(scanner().Measure_Black_Level(param), 1);
    EXPECT_NEAR(Black_Level.RA, model.sample(0, 10), 1.0);
    EXPECT_NEAR(Black_Level.GB, model.sample(1, 10), 1.0);
    EXPECT_NEAR(Black_Level.BA, model.sample(2, 10), 1.0);
}

TEST_F(Loops, EachCaptureIsProgrammedForItsKind)
{
    ASSERT_EQ(scanner().Run_Calibration(param), 1);
    ASSERT_EQ(scanner().Shading_Calibration(param), 1);

    struct Kind {
        const char* name;
        WORD start, end;
        DWORD lines;
        BYTE format, sn, rn, shading, read_mode;
    };
    // 600 dpi: the valid width 5100 in whole 128s from the origin 158, averaged by 8; the
    // 16 scanned shield pixels from 12; the scan's 512 pixels from 158.
    const Kind gain_capture = {"gain", 158, 158 + 4992, 4, 0x31, 1, 1, 0x00, 0x00};
    const Kind shield = {"shield", 12, 28, 4, 0x00, 3, 8, 0x00, 0x00};
    const Kind white = {"white", 158, 670, 32, 0x00, 3, 1, 0x40, 0x80};
    const Kind black = {"black", 158, 670, 48, 0x00, 3, 8, 0x00, 0x00};
    std::vector<const Kind*> expected;
    const auto& log = model.capture_log;
    size_t gains = 0;
    while (gains < log.size() && log[gains].graphic[8] == 0x31) ++gains;
    ASSERT_GE(gains, 1u);
    ASSERT_GE(log.size(), gains + 4);
    ASSERT_LE(log.size(), gains + 8 + 3);  // at most 8 offset captures, then the black level
    for (size_t i = 0; i < log.size(); ++i)
        expected.push_back(i < gains ? &gain_capture : i + 2 < log.size() ? &shield : i + 1 < log.size() ? &white : &black);

    for (size_t i = 0; i < log.size(); ++i) {
        const Kind& k = *expected[i];
        const CalDevice::Capture& got = log[i];
        SCOPED_TRACE(std::string(k.name) + " capture " + std::to_string(i));
        const BYTE* g = got.graphic.data();
        EXPECT_EQ(g[0] | g[1] << 8, k.start);
        EXPECT_EQ(g[2] | g[3] << 8, k.end);
        EXPECT_EQ(DWORD(g[4] | g[5] << 8 | g[6] << 16 | g[7] << 24), k.lines);
        EXPECT_EQ(g[18] | g[19] << 8, k.lines);  // one block
        EXPECT_EQ(g[8], k.format);
        EXPECT_EQ(g[9], k.sn);
        EXPECT_EQ(g[10], k.rn);
        EXPECT_EQ(g[11], k.shading);
        EXPECT_EQ(g[12], 0);  // no gamma
        EXPECT_EQ(g[17], k.read_mode);
        EXPECT_EQ(got.lamp, &k == &black ? 0 : 1);
        EXPECT_EQ(got.shutter, &k == &black ? 0u : Led_Shutter_Time);
        EXPECT_EQ(got.moved, &k == &white);
    }
    // The white reference starts 4 lines down and reads 32 lines of 2400 dpi, a third of a
    // motor step each, at constant speed with the motor held.
    const std::array<BYTE, 12> move = {14, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0x18, 0};
    EXPECT_EQ(log[log.size() - 2].motor, move);
}

TEST_F(Loops, ShadingTableRebuildsTheReferences)
{
    model.dark_ripple = 40;
    // Dust on half of the white reference's lines: the brightest 8-line mean ignores it.
    model.dust_x = Scan_Info.pixel_start + 100;
    model.dust_width = 20;
    model.dust_depth = 0.3;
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
    set_ccd_window({79, 128, 3 * 128, 120, 3 * 120});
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
