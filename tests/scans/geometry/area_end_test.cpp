// The ends of an area down the page: a single line at the bed's last line at every pairing
// of resolutions, and a feeder page whose trailing edge falls anywhere in a line.
#include <gtest/gtest.h>

#include <cmath>

#include "host_session.h"

namespace quorvel::test {
namespace {

class AreaEnd : public HostSessionTest {};

// The lines of a 11.7-inch bed at a resolution down.
std::uint32_t bed_lines(std::uint32_t sub) { return sub * 117 / 10; }

TEST_F(AreaEnd, OneLineScansAtTheEndOfTheBed)
{
    device().place_document(emu::Document::chart(300));
    for (const std::uint32_t across : {300u, 600u, 900u, 1200u}) {
        for (const std::uint32_t down : {75u, 100u, 150u, 200u, 300u, 600u}) {
            for (const std::uint32_t lines : {1u, 2u}) {
                SCOPED_TRACE(std::to_string(across) + " x " + std::to_string(down) + " dpi, " +
                             std::to_string(lines) + " lines");
                host::ScanRequest r;
                r.resolution_x = across;
                r.resolution_y = down;
                r.area = {0, bed_lines(down) - lines, 240, lines};
                KeptPage page;
                try {
                    EXPECT_TRUE(client().scan_page(r, page));
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
                EXPECT_EQ(page.lines(), lines);
            }
        }
    }
    EXPECT_DEVICE_CLEAN();
}

class FeederPageEnd : public HostSessionTest {
protected:
    FeederPageEnd() { config.option = emu::OptionUnit::feeder; }
};

// A dark page 1.41 inches long (the page end 431 feeder steps from the first line), in an
// area two inches long: every line the paper covers wholly shows it, every line after it is
// white.
TEST_F(FeederPageEnd, EveryLineThePaperCoversCarriesThePaper)
{
    const auto sheet = emu::Document::uniform({0.3f, 0.3f, 0.3f}, 8.5, 1.41);
    for (const std::uint32_t down : {75u, 100u, 150u, 200u, 225u, 300u, 375u, 450u, 525u, 600u}) {
        SCOPED_TRACE(std::to_string(down) + " dpi down");
        device().load_feeder({sheet});
        host::ScanRequest r;
        r.source = host::Source::feeder;
        r.resolution_x = 150;
        r.resolution_y = down;
        r.area = {0, 0, 64, 2 * down};
        KeptPage page;
        ASSERT_TRUE(client().scan_page(r, page));
        ASSERT_EQ(page.lines(), 2 * down);
        const double end = sheet->height_inches() * down;
        auto white = [&](std::uint32_t y) {
            const std::uint8_t* line = page.bytes.data() + y * page.format.bytes_per_line;
            return std::all_of(line, line + page.format.bytes_per_line, [](std::uint8_t v) { return v == 255; });
        };
        std::uint32_t first_white = 0;
        while (first_white < page.lines() && !white(first_white)) ++first_white;
        EXPECT_GE(first_white, std::floor(end)) << "the paper ends at line " << end;
        EXPECT_LE(first_white, std::ceil(end)) << "the paper ends at line " << end;
        std::uint32_t y = first_white;
        while (y < page.lines() && white(y)) ++y;
        EXPECT_EQ(y, page.lines()) << "line " << y << " after the paper is not white";
        // The first and the last may see a little of the backing through the rows' height.
        for (y = 1; y + 2 <= end && page.bytes[y * page.format.bytes_per_line + 96] < 150;) ++y;
        EXPECT_GT(y + 2, end) << "line " << y << " does not show the paper";
    }
    EXPECT_DEVICE_CLEAN();
}

}  // namespace
}  // namespace quorvel::test
