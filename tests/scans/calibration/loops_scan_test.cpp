// The front-end and light loops on the emulated scanner, with a new, an aged and an
// over-bright lamp: after a scan the device's black is in the offset window and the white
// strip in the gain window, and only a lamp too bright for the gains lowers the exposure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "api/interpreter.h"
#include "calibration_scans.h"
#include "platform/shims.h"
#include "scan_state.h"
#include "setup/tables.h"

namespace quorvel::test {
namespace {

class LampLoops : public CalibrationScanTest, public ::testing::WithParamInterface<double> {
protected:
    LampLoops() { config.lamp_intensity = GetParam(); }

    // The strip's white per channel as the gain loop sees it, measured anew with the
    // registers and exposure in force: 4 lines averaged over 8 pixels, mean of the line maxima.
    std::array<double, 3> strip_white()
    {
        stScanning_Param capture = Current_Scanning_Param;
        const stPixel_Layout& layout = Ccd_Pixel_Layout[capture.bCCDClk_Mode];
        const std::uint32_t pixels = (layout.wValid & 0xFF80) / 8;
        capture.ScanType = 2;
        capture.dwR_Main = capture.dwR_ScanMain;
        capture.dwR_Sub = 800;
        capture.dwS_Main = layout.wOrigin;
        capture.dwS_Sub = 0;
        capture.dwA_Main = layout.wValid & 0xFF80;
        capture.dwA_Sub = 4;
        capture.DataLen = 8;
        capture.LineCounter = 4;
        capture.bTgSn = capture.bTgRn = 1;
        capture.Shading_Mode = 0;
        set_capture_averaging(12500);
        std::array<double, 3> white{};
        LPBYTE data = nullptr;
        if (!TheScanner->Program_Scan(capture) || !TheScanner->Read_Cal_Lines(&data, 4 * 3 * pixels, 1)) {
            ADD_FAILURE() << "gain capture failed\n" << traffic();
            return white;
        }
        set_scan_running(false);
        for (int line = 0; line < 4; ++line)
            for (int c = 0; c < 3; ++c) {
                std::uint8_t top = 0;
                for (std::uint32_t p = 0; p < pixels; ++p) top = std::max(top, data[(line * pixels + p) * 3 + c]);
                white[c] += top / 4.0;
            }
        FreeRegion(data, 0, 0);
        return white;
    }

    // Exposures the device was given with the lamp on, in order, each once.
    std::vector<std::uint32_t> exposures()
    {
        std::vector<std::uint32_t> values;
        for (const emu::Exchange* e : device().log().find(0x1E, 0x22)) {
            if (e->out.size() < 3) continue;
            const std::uint32_t v = e->out[0] | e->out[1] << 8 | e->out[2] << 16;
            if (v != 0 && std::find(values.begin(), values.end(), v) == values.end()) values.push_back(v);
        }
        return values;
    }
};

TEST_P(LampLoops, RegistersLandInTheirWindows)
{
    const double lamp = GetParam();
    const float r = 0.9f;
    device().place_document(emu::Document::uniform({r, r, r}, 8.5, 11.7));
    ASSERT_TRUE(start());
    CalibratedScan s;
    s.y = 300;
    s.width = 2550;
    s.height = 16;
    const ScannedImage image = scan(s);
    ASSERT_EQ(image.height, s.height);
    const emu::Image ideal = truth(s);
    const std::vector<std::uint32_t> shutters = exposures();
    ASSERT_FALSE(shutters.empty());

    // The calibration's registers are the device's.
    EXPECT_EQ(device().afe().gain[0], Afe_Setting.R_Gain);
    EXPECT_EQ(device().afe().offset[2], Afe_Setting.B_Offset);
    const std::array<double, 3> white = strip_white();
    ASSERT_TRUE(TheScanner->Measure_Black_Level(Current_Scanning_Param));
    const WORD black[3] = {Black_Level.RA, Black_Level.GA, Black_Level.BA};
    const BYTE gain[3] = {Afe_Setting.R_Gain, Afe_Setting.G_Gain, Afe_Setting.B_Gain};
    for (int c = 0; c < 3; ++c) {
        std::printf("lamp %.1f channel %d: gain register %d, strip white %.2f, offset 0x%02X, black %u\n", lamp, c,
                    gain[c], white[c], c == 0 ? Afe_Setting.R_Offset : c == 1 ? Afe_Setting.G_Offset : Afe_Setting.B_Offset,
                    black[c]);
        // A fresh capture carries its own noise: a level either side of the loop's window.
        EXPECT_GE(white[c], 219) << "channel " << c;
        EXPECT_LE(white[c], 235) << "channel " << c;
        EXPECT_GE(black[c], 1024) << "channel " << c;
        EXPECT_LE(black[c], 1536) << "channel " << c;
        EXPECT_NEAR(mean(image, 0, 0, s.width, s.height, c), mean(ideal, 0, 0, s.width, s.height, c), 1.0);
    }

    std::string passes;
    for (std::uint32_t v : shutters) passes += " " + std::to_string(v);
    std::printf("lamp %.1f: exposures%s\n", lamp, passes.c_str());
    EXPECT_EQ(Led_Shutter_Time, shutters.back());
    if (lamp <= 1.0) {
        // Gain enough to spare: the record's exposure stands.
        EXPECT_EQ(shutters.size(), 1u) << passes;
    } else {
        // Each pass 15 % shorter, until some gain is left to adjust with.
        ASSERT_GE(shutters.size(), 2u) << passes;
        for (std::size_t i = 1; i < shutters.size(); ++i)
            EXPECT_NEAR(shutters[i], shutters[0] * std::pow(0.85, i), 1.0) << passes;
        EXPECT_GT(*std::min_element(gain, gain + 3), 2);
    }
    EXPECT_DEVICE_CLEAN();
}

INSTANTIATE_TEST_SUITE_P(Lamps, LampLoops, ::testing::Values(1.0, 0.6, 1.8),
                         [](const ::testing::TestParamInfo<double>& test) {
                             return test.param == 1.0 ? std::string("new") : test.param < 1 ? "aged" : "bright";
                         });

}  // namespace
}  // namespace quorvel::test
