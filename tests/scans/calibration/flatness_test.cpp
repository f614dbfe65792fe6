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
    ScanSettings s;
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
                         [](const ::testing::TestParamInfo<Sheet>& info) {
                             return std::string(info.param.name) + std::to_string(info.param.resolution);
                         });

}  // namespace
}  // namespace quorvel::test
