// Where a scan lands across the document: the chart's top ruler (a thin tick every 0.1
// inch) scanned at every across resolution of both sources, from left edges and with widths
// in every remainder of three pixels (four CCD pixels make three at 225 and 900 dpi), each
// tick's centre against the ground truth's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "emulator/ground_truth.h"
#include "host_session.h"

namespace quorvel::test {
namespace {

namespace chart = emu::chart;

struct AcrossCase {
    host::Source source;
    std::uint32_t dpi;
};

void PrintTo(const AcrossCase& c, std::ostream* os)
{
    *os << (c.source == host::Source::feeder ? "feeder " : "flatbed ") << c.dpi << " dpi";
}

constexpr std::uint32_t kSub = 300;
// Rows 0.27 .. 0.31 inch cross every tick of the top ruler.
constexpr std::uint32_t kTop = 81, kLines = 12;

// Centres of the dark runs along a 16-bit gray image, averaged over its rows, in pixels
// from its left edge; a run that touches either edge has no centre.
std::vector<double> tick_centres(const std::vector<double>& level)
{
    const double paper = *std::max_element(level.begin(), level.end());
    std::vector<double> found;
    const int n = static_cast<int>(level.size());
    for (int x = 0; x < n;) {
        if (level[static_cast<std::size_t>(x)] >= 0.8 * paper) {
            ++x;
            continue;
        }
        int end = x;
        while (end < n && level[static_cast<std::size_t>(end)] < 0.8 * paper) ++end;
        const int first = x - 1, last = end;
        if (first > 0 && last < n - 1) {
            double sum = 0, weight = 0;
            for (int k = first; k <= last; ++k) {
                const double dark = std::max(0.0, paper - level[static_cast<std::size_t>(k)]);
                sum += k * dark, weight += dark;
            }
            found.push_back(sum / weight);
        }
        x = end;
    }
    return found;
}

std::vector<double> column_levels(const std::uint8_t* samples, std::uint32_t width, std::uint32_t lines,
                                  std::size_t bytes_per_line)
{
    std::vector<double> level(width, 0.0);
    for (std::uint32_t y = 0; y < lines; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* s = samples + y * bytes_per_line + 2 * x;
            level[x] += (s[0] | s[1] << 8) / double(lines);
        }
    return level;
}

class AcrossPlacement : public HostSessionTest, public ::testing::WithParamInterface<AcrossCase> {
protected:
    AcrossPlacement()
    {
        if (GetParam().source == host::Source::feeder) config.option = emu::OptionUnit::feeder;
    }
};

TEST_P(AcrossPlacement, EveryTickLiesWithinAThirdOfAPixelOfItsPlace)
{
    const AcrossCase& c = GetParam();
    const bool feeder = c.source == host::Source::feeder;
    const auto document = emu::Document::chart(1200, 8.5, 1.0);
    // A left edge near 0.55 inch and a width near half an inch, each a multiple of three.
    const std::uint32_t left0 = c.dpi * 55 / 300 * 3, width0 = c.dpi / 6 * 3;
    for (std::uint32_t left_rest = 0; left_rest < 3; ++left_rest) {
        for (std::uint32_t width_rest = 0; width_rest < 3; ++width_rest) {
            SCOPED_TRACE("left edge " + std::to_string(left0 + left_rest) + ", width " +
                         std::to_string(width0 + width_rest));
            if (feeder) device().load_feeder({document});
            else device().place_document(document);
            host::ScanRequest r;
            r.source = c.source;
            r.color = host::ColorCode::gray;
            r.depth = 16;
            r.gamma = host::GammaCurve::linear;
            r.resolution_x = c.dpi;
            r.resolution_y = kSub;
            r.area = {left0 + left_rest, kTop, width0 + width_rest, kLines};
            KeptPage page;
            ASSERT_TRUE(client().scan_page(r, page));
            ASSERT_EQ(page.lines(), kLines);

            emu::TruthRequest q;
            q.res_main = c.dpi;
            q.res_sub = kSub;
            q.s_main = r.area.x;
            q.s_sub = r.area.y;
            q.a_main = r.area.width;
            q.a_sub = r.area.height;
            q.mode = emu::TruthMode::gray;
            q.depth = 16;
            q.tone = device().tone_tables();
            const emu::Image truth = emu::ground_truth(document.get(), q);

            const auto scanned = tick_centres(column_levels(page.bytes.data(), r.area.width, kLines,
                                                            page.format.bytes_per_line));
            const auto expected = tick_centres(column_levels(truth.data.data(), truth.width, truth.height,
                                                             truth.bytes_per_line));
            ASSERT_GE(expected.size(), 3u);
            ASSERT_EQ(scanned.size(), expected.size());
            double offset = 0;
            for (std::size_t i = 0; i < expected.size(); ++i) offset += (scanned[i] - expected[i]) / expected.size();
            EXPECT_LE(std::abs(offset), 0.3) << "the ticks lie " << offset << " pixels right of their place";
            RecordProperty("offset_" + std::to_string(left_rest) + std::to_string(width_rest), std::to_string(offset));
        }
    }
    EXPECT_DEVICE_CLEAN();
}

INSTANTIATE_TEST_SUITE_P(
    Resolutions, AcrossPlacement,
    ::testing::Values(AcrossCase{host::Source::flatbed, 150}, AcrossCase{host::Source::flatbed, 225},
                      AcrossCase{host::Source::flatbed, 300}, AcrossCase{host::Source::flatbed, 600},
                      AcrossCase{host::Source::flatbed, 900}, AcrossCase{host::Source::flatbed, 1200},
                      AcrossCase{host::Source::feeder, 150}, AcrossCase{host::Source::feeder, 225},
                      AcrossCase{host::Source::feeder, 300}, AcrossCase{host::Source::feeder, 600}),
    [](const auto& test) {
        return std::string(test.param.source == host::Source::feeder ? "feeder_" : "flatbed_") +
               std::to_string(test.param.dpi);
    });

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

class BesideTheDocument : public HostSessionTest, public ::testing::WithParamInterface<host::Source> {
protected:
    BesideTheDocument()
    {
        if (GetParam() == host::Source::feeder) config.option = emu::OptionUnit::feeder;
    }
};

// Right of a dark sheet 8 inches wide the scan sees the lid (the feeder's backing), as the
// ground truth has it, and the sheet's edge lies where the sheet ends.
TEST_P(BesideTheDocument, TheAreaSeesWhatLiesAroundANarrowSheet)
{
    const bool feeder = GetParam() == host::Source::feeder;
    const auto sheet = emu::Document::uniform({0.1f, 0.1f, 0.1f}, 8.0, 2.0);
    if (feeder) device().load_feeder({sheet});
    else device().place_document(sheet);
    host::ScanRequest r;
    r.source = GetParam();
    r.color = host::ColorCode::gray;
    r.resolution_x = r.resolution_y = 150;
    for (const host::Area area : {host::Area{1215, 30, 30, 30}, host::Area{1170, 30, 60, 30}}) {
        SCOPED_TRACE("from pixel " + std::to_string(area.x));
        r.area = area;
        if (feeder) device().load_feeder({sheet});
        KeptPage page;
        ASSERT_TRUE(client().scan_page(r, page));
        emu::TruthRequest q;
        q.res_main = q.res_sub = 150;
        q.s_main = area.x, q.s_sub = area.y, q.a_main = area.width, q.a_sub = area.height;
        q.mode = emu::TruthMode::gray;
        q.tone = device().tone_tables();
        q.background = feeder ? 0.85 : 0.88;
        const emu::Image truth = emu::ground_truth(sheet.get(), q);
        double worst = 0;
        for (std::uint32_t y = 2; y + 2 < area.height; ++y)
            for (std::uint32_t x = 1; x + 1 < area.width; ++x) {
                if (x + area.x >= 1198 && x + area.x <= 1201) continue;  // the edge itself
                worst = std::max(worst, std::abs(double(page.bytes[y * page.format.bytes_per_line + x]) -
                                                 truth.sample(x, y)));
            }
        EXPECT_LE(worst, 6.0);
    }
    EXPECT_DEVICE_CLEAN();
}

INSTANTIATE_TEST_SUITE_P(Sources, BesideTheDocument, ::testing::Values(host::Source::flatbed, host::Source::feeder),
                         [](const auto& test) { return test.param == host::Source::feeder ? "feeder" : "flatbed"; });

}  // namespace
}  // namespace quorvel::test
