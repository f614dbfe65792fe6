// Calibrated scans of the built-in chart against the emulator's ground truth, patch by
// patch, in every colour mode and depth; the scan lies where the truth has it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "calibration_scans.h"

namespace quorvel::test {
namespace {

namespace chart = emu::chart;

constexpr std::uint32_t kDpi = 300;
// The band of the gray patches, with room above and below.
constexpr std::uint32_t kBandTop = static_cast<std::uint32_t>(1.35 * kDpi);
constexpr std::uint32_t kBandHeight = static_cast<std::uint32_t>(0.9 * kDpi);
constexpr std::uint32_t kBandLeft = static_cast<std::uint32_t>(0.6 * kDpi);
constexpr std::uint32_t kBandWidth = static_cast<std::uint32_t>(7.2 * kDpi);
// How far the truth extends around the scan, to find where the scan lies on it.
constexpr std::uint32_t kReach = 90;

struct Mode {
    const char* name;
    std::uint8_t color;
    std::uint8_t depth;
    std::uint8_t gamma;
    std::uint8_t threshold = 128;
};

// Where the scanned band lies on the document's truth: the offset that matches best.
struct Placement {
    int dx = 0, dy = 0;
};

class Chart : public CalibrationScanTest, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override
    {
        CalibrationScanTest::SetUp();
        device().place_document(emu::Document::chart(600));
        ASSERT_TRUE(start());
    }

    // Sum of absolute differences of the scan against the truth shifted by (dx, dy), over a
    // coarse grid of pixels.
    static double mismatch(const ScannedImage& scan, const emu::Image& truth, int dx, int dy, std::uint32_t c)
    {
        const double scale = truth.depth == 16 ? 1 / 257.0 : truth.depth == 1 ? 255.0 : 1.0;
        double sum = 0;
        for (std::uint32_t y = 0; y < scan.height; y += 3)
            for (std::uint32_t x = 0; x < scan.width; x += 5)
                sum += std::abs(scan.level(x, y, c) - truth.sample(x + kReach + dx, y + kReach + dy, c) * scale);
        return sum;
    }

    static Placement place(const ScannedImage& scan, const emu::Image& truth)
    {
        Placement best;
        double least = std::numeric_limits<double>::max();
        for (int dy = -int(kReach); dy <= int(kReach); ++dy) {
            const double m = mismatch(scan, truth, 0, dy, 0);
            if (m < least) least = m, best.dy = dy;
        }
        least = std::numeric_limits<double>::max();
        for (int dx = -int(kReach); dx <= int(kReach); ++dx) {
            const double m = mismatch(scan, truth, dx, best.dy, 0);
            if (m < least) least = m, best.dx = dx;
        }
        return best;
    }
};

TEST_P(Chart, GrayPatchesMatchTheTruth)
{
    const Mode mode = GetParam();
    CalibratedScan s;
    s.resolution = kDpi;
    s.x = kBandLeft;
    s.y = kBandTop;
    s.width = kBandWidth;
    s.height = kBandHeight;
    s.color = mode.color;
    s.depth = mode.depth;
    s.gamma = mode.gamma;
    s.threshold = mode.threshold;
    const ScannedImage image = scan(s);
    ASSERT_EQ(image.height, kBandHeight);

    CalibratedScan around = s;
    around.x -= kReach;
    around.y -= kReach;
    around.width += 2 * kReach;
    around.height += 2 * kReach;
    const emu::Image ideal = truth(around);
    const Placement at = place(image, ideal);

    // Each patch without a margin of 0.1 inch, where both images are uniform.
    std::string report;
    double worst = 0;
    for (std::size_t i = 0; i < chart::kGrays.size(); ++i) {
        const double left = chart::kPatchLeft + i * (chart::kPatchWidth + chart::kPatchGap) + 0.1;
        const double right = left + chart::kPatchWidth - 0.2;
        const auto x0 = static_cast<std::uint32_t>(left * kDpi) - s.x;
        const auto x1 = static_cast<std::uint32_t>(right * kDpi) - s.x;
        const auto y0 = static_cast<std::uint32_t>((chart::kPatchTop + 0.1) * kDpi) - s.y;
        const auto y1 = static_cast<std::uint32_t>((chart::kPatchBottom - 0.1) * kDpi) - s.y;
        for (std::uint32_t c = 0; c < image.channels; ++c) {
            // The scan's rectangle where the truth has the patch.
            const double got = mean(image, x0 - at.dx, y0 - at.dy, x1 - at.dx, y1 - at.dy, c);
            const double want = mean(ideal, x0 + kReach, y0 + kReach, x1 + kReach, y1 + kReach, c);
            worst = std::max(worst, std::abs(got - want));
            char cell[64];
            std::snprintf(cell, sizeof cell, " %+.2f", got - want);
            report += cell;
        }
        report += " |";
    }
    std::printf("%-12s placed at dx %d dy %d, error per patch (8-bit levels):%s\n", mode.name, at.dx, at.dy,
                report.c_str());
    // Scan pixel (x, y) shows the truth at (x + dx, y + dy).
    EXPECT_LE(std::abs(at.dx), 1);
    EXPECT_LE(std::abs(at.dy), 1);
    EXPECT_LE(worst, 2.5) << report;
    EXPECT_DEVICE_CLEAN();
}

INSTANTIATE_TEST_SUITE_P(
    EveryMode, Chart,
    ::testing::Values(Mode{"colour8", 0x13, 8, 3}, Mode{"colour16", 0x13, 16, 3}, Mode{"colour8g18", 0x13, 8, 4},
                      Mode{"planes8", 0x12, 8, 3}, Mode{"gray8", 0x00, 8, 3}, Mode{"gray16g18", 0x00, 16, 4},
                      // Lineart thresholds between two patches (0.50 gives 128, 0.35 gives 89).
                      Mode{"red8", 0x10, 8, 3}, Mode{"green16", 0x20, 16, 3}, Mode{"blue8", 0x30, 8, 4},
                      Mode{"lineart", 0x00, 1, 3, 110}),
    [](const ::testing::TestParamInfo<Mode>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorvel::test
