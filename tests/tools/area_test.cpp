// The area rules quorvel-scan and the SANE backend share: millimetre edges to pixels at
// the scan resolution, cut at the bed, one-bit widths in whole bytes, and what was changed.
#include <gtest/gtest.h>

#include "host/area.h"

namespace quorvel::host::testing {
namespace {

// A letter-wide bed of 297.18 mm and a 14-inch feeder, given at 300 dpi.
Identity scanner() {
    Identity id;
    id.basic_resolution = 300;
    id.flatbed_width = 2550;
    id.flatbed_length = 3510;
    id.feeder_width = 2550;
    id.feeder_length = 4200;
    return id;
}

TEST(PixelArea, EdgesRoundToTheNearestPixelInsideTheBed) {
    struct Case {
        const char* name;
        Source source;
        MmArea mm;
        std::uint32_t dpi_x, dpi_y;
        int depth;
        Area area;
        std::uint32_t asked_width;
        bool past_right, past_bottom;
    };
    const Case cases[] = {
        {"whole bed", Source::flatbed, {0, 0, 215.9, 297.18}, 300, 300, 8, {0, 0, 2550, 3510}, 2550, false, false},
        {"whole feeder page", Source::feeder, {0, 0, 215.9, 355.6}, 150, 150, 8, {0, 0, 1275, 2100}, 1275, false, false},
        // 236.2 to 944.9 pixels: each edge rounds, so the width is 709 and not round(708.7).
        {"edges round", Source::flatbed, {20, 10, 80, 50}, 300, 300, 8, {236, 118, 709, 473}, 709, false, false},
        {"across and down apart", Source::flatbed, {20, 10, 80, 50}, 300, 600, 16, {236, 236, 709, 945}, 709, false, false},
        {"negative is the edge", Source::flatbed, {-3, -1, 10, 10}, 300, 300, 8, {0, 0, 118, 118}, 118, false, false},
        // 591 pixels: wider to 592 where the bed has room ...
        {"lineart wider", Source::flatbed, {10, 5, 60, 25}, 300, 300, 1, {118, 59, 592, 236}, 591, false, false},
        // ... narrower at its far edge: 2362 + 192 would pass 2550.
        {"lineart narrower", Source::flatbed, {200, 0, 215.9, 10}, 300, 300, 1, {2362, 0, 184, 118}, 188, false, false},
        {"lineart whole bytes kept", Source::flatbed, {0, 0, 215.9, 10}, 1200, 1200, 1, {0, 0, 10200, 472}, 10200, false, false},
        // Less than half a millimetre past the edge is rounding; more is past it. Both are cut.
        {"rounding past the edge", Source::flatbed, {0, 0, 216.3, 297.5}, 300, 300, 8, {0, 0, 2550, 3510}, 2550, false, false},
        {"past the right edge", Source::flatbed, {0, 0, 217, 20}, 300, 300, 8, {0, 0, 2550, 236}, 2550, true, false},
        {"past the bottom", Source::flatbed, {0, 0, 20, 300}, 300, 300, 8, {0, 0, 236, 3510}, 236, false, true},
        {"right of the right edge", Source::flatbed, {50, 10, 40, 20}, 300, 300, 8, {}, 0, false, false},
        {"less than a pixel", Source::flatbed, {10, 10, 10.03, 20}, 300, 300, 8, {}, 0, false, false},
    };
    const Identity id = scanner();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PixelArea p = pixel_area(id, c.source, c.mm, c.dpi_x, c.dpi_y, c.depth);
        EXPECT_FALSE(p.starts_outside);
        EXPECT_EQ(p.empty(), c.area.width == 0);
        if (!p.empty()) {
            EXPECT_EQ(p.area.x, c.area.x);
            EXPECT_EQ(p.area.y, c.area.y);
            EXPECT_EQ(p.area.width, c.area.width);
            EXPECT_EQ(p.area.height, c.area.height);
            EXPECT_EQ(p.asked_width, c.asked_width);
            EXPECT_EQ(p.width_rounded(), c.asked_width != c.area.width);
        }
        EXPECT_EQ(p.past_right, c.past_right);
        EXPECT_EQ(p.past_bottom, c.past_bottom);
    }
}

TEST(PixelArea, AnEdgeOnOrPastTheFarEdgeStartsOutside) {
    const Identity id = scanner();
    for (const MmArea mm : {MmArea{215.9, 0, 216, 10}, MmArea{0, 297.2, 10, 298}, MmArea{300, 0, 301, 10}}) {
        const PixelArea p = pixel_area(id, Source::flatbed, mm, 300, 300, 8);
        EXPECT_TRUE(p.starts_outside) << mm.left << ", " << mm.top;
        EXPECT_TRUE(p.empty());
    }
    // The feeder's page is longer than the glass.
    EXPECT_FALSE(pixel_area(id, Source::feeder, {0, 300, 10, 310}, 300, 300, 8).starts_outside);
}

TEST(PixelArea, BedInMillimetresComesBackToTheBedInPixels) {
    const Identity id = scanner();
    for (const Source source : {Source::flatbed, Source::feeder}) {
        const BedMm bed = bed_mm(id, source);
        for (const std::uint32_t dpi : {150u, 225u, 300u, 600u, 1200u}) {
            const PixelArea p = pixel_area(id, source, {0, 0, bed.width, bed.length}, dpi, dpi, 8);
            const Area whole = full_area(id, source, dpi, dpi);
            EXPECT_EQ(p.area.width, whole.width) << dpi;
            EXPECT_EQ(p.area.height, whole.height) << dpi;
            EXPECT_FALSE(p.past_right || p.past_bottom) << dpi;
        }
    }
    EXPECT_EQ(mm_text(2550, 300), "215.9");
}

}  // namespace
}  // namespace quorvel::host::testing
