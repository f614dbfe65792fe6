// The quick preview against the ground truth: it runs no calibration of its own and takes
// the front-end settings the scanner keeps for preview, and comes out as right as an
// ordinary scan at its resolution, with a new lamp and with aged ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "emulator/ground_truth.h"
#include "host_session.h"

namespace quorvel::test {
namespace {

namespace chart = emu::chart;

constexpr std::uint32_t kAcross = 300, kDown = 225;

class Preview : public HostSessionTest, public ::testing::WithParamInterface<double> {
protected:
    Preview()
    {
        config.scan_parameters = emu::default_scan_parameters();
        config.scan_parameters[27] = 1;  // the scan mode the preview needs
        config.lamp_intensity = GetParam();
    }

    // The worst error of a patch mean, in 8-bit levels, over the gray and colour patches of
    // a colour page that starts at the glass's top left corner.
    double worst_patch_error(const KeptPage& page, std::string& report)
    {
        emu::TruthRequest q;
        q.res_main = kAcross;
        q.res_sub = kDown;
        q.a_main = page.format.width;
        q.a_sub = page.lines();
        q.tone = device().tone_tables();
        const emu::Image truth = emu::ground_truth(document_.get(), q);
        double worst = 0;
        for (const double top : {chart::kPatchTop, chart::kColourTop}) {
            for (std::size_t i = 0; i < (top == chart::kPatchTop ? chart::kGrays.size() : chart::kColours.size()); ++i) {
                const double left = chart::kPatchLeft + i * (chart::kPatchWidth + chart::kPatchGap) + 0.1;
                const auto x0 = static_cast<std::uint32_t>(left * kAcross);
                const auto x1 = static_cast<std::uint32_t>((left + chart::kPatchWidth - 0.2) * kAcross);
                const auto y0 = static_cast<std::uint32_t>((top + 0.1) * kDown);
                const auto y1 = static_cast<std::uint32_t>((top + 0.5) * kDown);
                for (std::uint32_t c = 0; c < 3; ++c) {
                    double got = 0, want = 0;
                    for (std::uint32_t y = y0; y < y1; ++y)
                        for (std::uint32_t x = x0; x < x1; ++x) {
                            got += page.bytes[y * page.format.bytes_per_line + 3 * x + c];
                            want += truth.sample(x, y, c);
                        }
                    const double error = (got - want) / ((y1 - y0) * (x1 - x0));
                    worst = std::max(worst, std::abs(error));
                    char cell[16];
                    std::snprintf(cell, sizeof cell, " %+.2f", error);
                    report += cell;
                }
                report += " |";
            }
        }
        return worst;
    }

    const std::shared_ptr<emu::Document> document_ = emu::Document::chart(300);
};

TEST_P(Preview, MatchesTheTruthAsAnOrdinaryScanDoes)
{
    device().place_document(document_);
    ASSERT_EQ(client().parameters().mode, 1);
    KeptPage page;
    ASSERT_TRUE(client().scan_page(host::preview_request(client().identity()), page));
    ASSERT_FALSE(device().log().find(0x1E, 0x48).empty()) << "no quick preview";
    std::string report;
    const double preview_worst = worst_patch_error(page, report);
    std::printf("lamp %.2f preview: %s\n", GetParam(), report.c_str());

    host::ScanRequest ordinary;
    ordinary.resolution_x = kAcross;
    ordinary.resolution_y = kDown;
    ordinary.area = {0, 0, 2550, 700};
    ASSERT_TRUE(client().scan_page(ordinary, page));
    report.clear();
    const double ordinary_worst = worst_patch_error(page, report);
    std::printf("lamp %.2f ordinary:%s\n", GetParam(), report.c_str());
    RecordProperty("ordinary_worst", std::to_string(ordinary_worst));
    RecordProperty("preview_worst", std::to_string(preview_worst));
    EXPECT_LE(ordinary_worst, 1.0);
    EXPECT_LE(preview_worst, 1.0);
    EXPECT_DEVICE_CLEAN();
}

INSTANTIATE_TEST_SUITE_P(Lamps, Preview, ::testing::Values(1.0, 0.5, 0.25),
                         [](const auto& test) { return "lamp_" + std::to_string(int(test.param * 100)); });

}  // namespace
}  // namespace quorvel::test
