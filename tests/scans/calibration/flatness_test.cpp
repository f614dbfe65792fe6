// After shading, uniform documents come out flat across the whole width; without it the
// lamp's fall-off and the elements' non-uniformity show.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "calibration_scans.h"

namespace quorvel::test {
namespace {

struct Sheet {
    const char* name;
    float reflectance;
    std::uint32_t resolution;
    double flat;  // largest spread of the column means after shading, 8-bit levels
};

class Flatness : public CalibrationScanTest, public ::testing::WithParamInterface<Sheet> {};

double deviation(const std::vector<double>& profile)
{
    double sum = 0, squares = 0;
    for (double v : profile) sum += v, squares += v * v;
    const double mean = sum / profile.size();
    return std::sqrt(std::max(0.0, squares / profile.size() - mean * mean));
}

TEST_P(Flatness, UniformSheetComesOutFlatAcrossTheWidth)
{
    const Sheet sheet = GetParam();
    const float r = sheet.reflectance;
    device().place_document(emu::Document::uniform({r, r, r}, 8.5, 11.7));
    ASSERT_TRUE(start());

    // 48 lines of the whole 8.5-inch width, an inch down the glass, at 16 bits.
    CalibratedScan s;
    s.resolution = sheet.resolution;
    s.y = sheet.resolution;
    s.width = static_cast<std::uint32_t>(8.5 * sheet.resolution);
    s.height = 48;
    s.depth = 16;

    s.shading = 0x01;
    const ScannedImage raw = scan(s);
    ASSERT_EQ(raw.height, s.height);
    s.shading = 0;
    const ScannedImage corrected = scan(s);
    ASSERT_EQ(corrected.height, s.height);
    const emu::Image ideal = truth(s);  // through the tone tables the scan downloaded

    for (std::uint32_t c = 0; c < 3; ++c) {
        const std::vector<double> before = column_means(raw, c);
        const std::vector<double> after = column_means(corrected, c);
        const double want = mean(ideal, 0, 0, s.width, s.height, c);
        const double got = mean(corrected, 0, 0, s.width, s.height, c);
        std::printf("%s %u dpi channel %u: column means spread %.2f (sd %.2f) without shading, "
                    "%.2f (sd %.2f) with; mean %.2f, truth %.2f (8-bit levels)\n",
                    sheet.name, sheet.resolution, c, spread(before), deviation(before), spread(after),
                    deviation(after), got, want);
        // The uncorrected sheet shows the fall-off, the corrected one is flat and right.
        EXPECT_GT(spread(before), 10 * sheet.flat) << "channel " << c;
        EXPECT_LE(spread(after), sheet.flat) << "channel " << c;
        EXPECT_NEAR(got, want, 1.0) << "channel " << c;
    }
    EXPECT_DEVICE_CLEAN();
}

INSTANTIATE_TEST_SUITE_P(Sheets, Flatness,
                         ::testing::Values(Sheet{"white", 0.9f, 150, 2.5}, Sheet{"white", 0.9f, 300, 2.5},
                                           Sheet{"white", 0.9f, 600, 2.5}, Sheet{"white", 0.9f, 1200, 3.0},
                                           Sheet{"gray", 0.5f, 300, 1.5}, Sheet{"gray", 0.5f, 1200, 2.0}),
                         [](const ::testing::TestParamInfo<Sheet>& test) {
                             return std::string(test.param.name) + std::to_string(test.param.resolution);
                         });

// A preview does not calibrate: it corrects with the shading the device holds. The very
// first one after power-on finds none there, so it calibrates as an image scan would.
class PreviewShading : public CalibrationScanTest {
protected:
    PreviewShading()
    {
        // The preview's settings: 150 dpi over the bed's 1274 pixels, colour, tone curve 4
        // and scan mode 1, which only the device's parameter block holds.
        preview.resolution = 150;
        preview.y = 150;
        preview.width = 1274;
        preview.height = 48;
        preview.gamma = 4;
        Bytes& b = config.scan_parameters = emu::default_scan_parameters();
        auto put = [&b](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        put(0, preview.resolution), put(4, preview.resolution), put(12, preview.y);
        put(16, preview.width), put(20, preview.height);
        b[27] = 1;   // scan mode
        b[28] = 15;  // lines per block
    }

    void SetUp() override
    {
        CalibrationScanTest::SetUp();
        device().place_document(emu::Document::uniform({0.9f, 0.9f, 0.9f}, 8.5, 11.7));
        ASSERT_TRUE(start());
    }

    // Flat across the width and at the truth's level, channel by channel.
    void expect_right(const ScannedImage& scan, const char* which)
    {
        ASSERT_EQ(scan.height, preview.height) << which;
        EXPECT_FALSE(device().log().find(0x1E, 0x48).empty()) << which << ": not a preview";
        const emu::Image ideal = truth(preview);
        for (std::uint32_t c = 0; c < 3; ++c) {
            const std::vector<double> profile = column_means(scan, c);
            EXPECT_LE(spread(profile), 2.5) << which << ", channel " << c;
            EXPECT_NEAR(mean(scan, 0, 0, scan.width, scan.height, c),
                        mean(ideal, 0, 0, scan.width, scan.height, c), 2.0)
                << which << ", channel " << c;
        }
    }

    CalibratedScan preview;
};

TEST_F(PreviewShading, FirstPreviewCalibratesAndLaterOnesUseItsShading)
{
    const std::uint32_t before = device().captures();
    expect_right(receive(preview), "first preview");
    EXPECT_GT(device().captures(), before + 1) << "no calibration capture";

    ASSERT_EQ(setting(0x64, {15}), 0x06);  // the end of a scan cleared the line counter
    const std::uint32_t second = device().captures();
    expect_right(receive(preview), "second preview");
    EXPECT_EQ(device().captures(), second + 1) << "the second preview calibrated";
    EXPECT_DEVICE_CLEAN();
}

}  // namespace
}  // namespace quorvel::test
