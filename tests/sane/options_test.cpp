// The option rules without a device: constraints, the values they round or refuse, the
// options one change reloads, and the scan the values describe.
#include <gtest/gtest.h>

#include <cstring>

#include "sane/options.h"

namespace quorvel::sane::testing {
namespace {

// Holds an OptionSet built from a made-up scanner, so the rules run without a device. The helpers
// set or read one option by its enum value and leave the flags of the last set in info for the
// test to check.
class OptionRules : public ::testing::Test {
protected:
    // Lengths are in pixels at the basic 1200 dpi: 10200 is 8.5 inches or 215.9 mm, 14040 is 11.7
    // inches or 297.18 mm, and 16800 is 14 inches or 355.6 mm. The limits expected in the tests
    // follow from these.
    static host::Identity identity() {
        host::Identity id;
        id.basic_resolution = 1200;
        id.min_resolution = 150;
        id.max_resolution = 1200;
        id.flatbed_width = 10200;
        id.flatbed_length = 14040;
        id.feeder_width = 10200;
        id.feeder_length = 16800;
        return id;
    }
    SANE_Int n(Option o) const { return static_cast<SANE_Int>(o); }
    SANE_Status set_word(Option o, SANE_Word v, SANE_Word* written = nullptr) {
        // All bits start set, so a check that a flag is absent passes only if set really wrote
        // info.
        info = -1;
        const SANE_Status s = options.set(n(o), &v, &info);
        // set works on v in place, so v now holds the value that was kept, such as 300 for 310.
        if (written != nullptr) *written = v;
        return s;
    }
    SANE_Status set_text(Option o, const char* text, std::string* written = nullptr) {
        // Zeroed and filled with at most 63 characters, so the text stays terminated; set may
        // write its own spelling back into it.
        char buffer[64] = {};
        std::strncpy(buffer, text, sizeof buffer - 1);
        info = -1;
        const SANE_Status s = options.set(n(o), buffer, &info);
        if (written != nullptr) *written = buffer;
        return s;
    }
    bool active(Option o) const { return SANE_OPTION_IS_ACTIVE(options.descriptor(n(o))->cap); }
    // Only for options one word in size: a longer value such as the gamma table would not fit in
    // v.
    SANE_Word word(Option o) const {
        SANE_Word v = 0;
        EXPECT_EQ(options.get(n(o), &v), SANE_STATUS_GOOD);
        return v;
    }

    // The first list is the flatbed's and the second the feeder's, which ends at 600 dpi.
    OptionSet options{identity(), {1200, {150, 225, 300, 600, 900, 1200}, {}}, {1200, {150, 225, 300, 600}, {}}};
    SANE_Int info = 0;
};

TEST_F(OptionRules, NumbersAreRoundedToTheirConstraintAndSaySo) {
    struct Case {
        Option option;
        SANE_Word given, kept;
    };
    // The nearest allowed value wins: 310 is 10 away from 300, and 75 and 5000 go to the ends of
    // the list. 12 lies halfway between depths 8 and 16 and goes to 8. The rows share one
    // OptionSet, so each starts from what the row before left.
    const Case cases[] = {
        {Option::resolution, 310, 300},
        {Option::resolution, 75, 150},
        {Option::resolution, 5000, 1200},
        {Option::resolution, 600, 600},
        {Option::br_x, SANE_FIX(400), SANE_FIX(215.9)},
        {Option::tl_y, SANE_FIX(-3), 0},
        {Option::depth, 12, 8},
        {Option::depth, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        SANE_Word written = 0;
        ASSERT_EQ(set_word(c.option, c.given, &written), SANE_STATUS_GOOD);
        EXPECT_EQ(written, c.kept);
        EXPECT_EQ(word(c.option), c.kept);
        EXPECT_EQ((info & SANE_INFO_INEXACT) != 0, c.given != c.kept);
        EXPECT_TRUE(info & SANE_INFO_RELOAD_PARAMS);
    }
}

TEST_F(OptionRules, StringsMatchWithoutRegardToCaseAndUnknownOnesAreRefused) {
    std::string written;
    // A match that differs only in case is accepted, but the caller's buffer gets the listed
    // spelling, which counts as inexact.
    ASSERT_EQ(set_text(Option::mode, "gRaY", &written), SANE_STATUS_GOOD);
    EXPECT_EQ(written, "Gray");
    EXPECT_TRUE(info & SANE_INFO_INEXACT);
    EXPECT_EQ(set_text(Option::mode, "Halftone"), SANE_STATUS_INVAL);
    EXPECT_EQ(set_text(Option::source, "Transparency"), SANE_STATUS_INVAL);
    // The refused strings above must have left the mode as it was.
    char mode[16] = {};
    options.get(n(Option::mode), mode);
    EXPECT_STREQ(mode, "Gray");

    SANE_Bool neither = 2;
    EXPECT_EQ(options.set(n(Option::preview), &neither, &info), SANE_STATUS_INVAL);
    // Groups, the option count and the sensors are not the front end's to set.
    for (Option o : {Option::count, Option::group_geometry, Option::button_scan}) {
        EXPECT_EQ(set_word(o, 1), SANE_STATUS_INVAL);
    }
}

TEST_F(OptionRules, ModeDecidesWhichOptionsApply) {
    EXPECT_FALSE(active(Option::threshold));
    EXPECT_FALSE(active(Option::dropout));
    EXPECT_EQ(set_word(Option::threshold, 90), SANE_STATUS_INVAL);  // inactive

    // Chosen now so that the return to Gray further down has a depth to bring back.
    ASSERT_EQ(set_word(Option::depth, 16), SANE_STATUS_GOOD);
    ASSERT_EQ(set_text(Option::mode, "Lineart"), SANE_STATUS_GOOD);
    EXPECT_EQ(info & (SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS),
              SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS);
    EXPECT_TRUE(active(Option::threshold));
    EXPECT_TRUE(active(Option::dropout));
    EXPECT_EQ(word(Option::depth), 1);
    // The first entry of a SANE word list is the number of values after it, so this list holds one
    // value, and that value is 1.
    const SANE_Word* depths = options.descriptor(n(Option::depth))->constraint.word_list;
    EXPECT_EQ(depths[0], 1);
    EXPECT_EQ(depths[1], 1);

    // Back to gray, the depth chosen before comes back.
    ASSERT_EQ(set_text(Option::mode, "Gray"), SANE_STATUS_GOOD);
    EXPECT_EQ(word(Option::depth), 16);
    EXPECT_FALSE(active(Option::threshold));

    EXPECT_FALSE(active(Option::gamma_table));
    SANE_Bool on = SANE_TRUE;
    ASSERT_EQ(options.set(n(Option::custom_gamma), &on, &info), SANE_STATUS_GOOD);
    EXPECT_TRUE(info & SANE_INFO_RELOAD_OPTIONS);
    EXPECT_TRUE(active(Option::gamma_table));
}

TEST_F(OptionRules, FeederBringsItsResolutionsAndLongerPage) {
    // Only the flatbed offers 1200 dpi, so the change of source has to lower it to the feeder's
    // highest, 600.
    ASSERT_EQ(set_word(Option::resolution, 1200), SANE_STATUS_GOOD);
    // br_x now stops short of the bed's edge while br_y is left at its end, which lets the test
    // tell a chosen corner from an untouched one.
    ASSERT_EQ(set_word(Option::br_x, SANE_FIX(100)), SANE_STATUS_GOOD);
    ASSERT_EQ(set_text(Option::source, "ADF"), SANE_STATUS_GOOD);
    EXPECT_TRUE(info & SANE_INFO_RELOAD_OPTIONS);
    EXPECT_EQ(word(Option::resolution), 600);
    // Four values: 150, 225, 300 and 600.
    EXPECT_EQ(options.descriptor(n(Option::resolution))->constraint.word_list[0], 4);
    // The area that reached the bed's end reaches the page's; the width chosen stays.
    EXPECT_EQ(word(Option::br_y), SANE_FIX(355.6));
    EXPECT_EQ(word(Option::br_x), SANE_FIX(100));
    EXPECT_EQ(options.descriptor(n(Option::br_y))->constraint.range->max, SANE_FIX(355.6));

    ASSERT_EQ(set_text(Option::source, "Flatbed"), SANE_STATUS_GOOD);
    // 355.6 mm does not fit on the bed, so the corner comes back to the bed's end.
    EXPECT_EQ(word(Option::br_y), SANE_FIX(297.18));
}

TEST_F(OptionRules, PlanDescribesTheBytesOfTheScan) {
    // At 300 dpi, 10 mm is 118.1 pixels and 60 mm is 708.7, rounded to 118 and 709, a width of
    // 591. Down the page 5 mm gives 59 and 25 mm gives 295, a height of 236. Each edge is rounded
    // by itself, and the size is the difference.
    ASSERT_EQ(set_word(Option::tl_x, SANE_FIX(10)), SANE_STATUS_GOOD);
    ASSERT_EQ(set_word(Option::br_x, SANE_FIX(60)), SANE_STATUS_GOOD);
    ASSERT_EQ(set_word(Option::tl_y, SANE_FIX(5)), SANE_STATUS_GOOD);
    ASSERT_EQ(set_word(Option::br_y, SANE_FIX(25)), SANE_STATUS_GOOD);
    struct Case {
        const char* mode;
        SANE_Word depth;
        SANE_Frame format;
        std::uint32_t width;  // 10 to 60 mm at 300 dpi: pixels 118 to 709
        SANE_Int bytes_per_line;
    };
    // Color takes three samples a pixel and 16 bits take two bytes each, hence 3, 6 and 2 bytes.
    // In Lineart 591 pixels need 73.9 bytes, so the line grows to 74 bytes, which is 592 pixels.
    const Case cases[] = {
        {"Color", 8, SANE_FRAME_RGB, 591, 591 * 3},
        {"Color", 16, SANE_FRAME_RGB, 591, 591 * 6},
        {"Gray", 16, SANE_FRAME_GRAY, 591, 591 * 2},
        {"Lineart", 1, SANE_FRAME_GRAY, 592, 74},  // whole bytes, wider where the bed has room
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.depth));
        ASSERT_EQ(set_text(Option::mode, c.mode), SANE_STATUS_GOOD);
        // Lineart has 1 as its only depth, so there is nothing to choose.
        if (c.depth != 1) {
            ASSERT_EQ(set_word(Option::depth, c.depth), SANE_STATUS_GOOD);
        }
        const ScanPlan p = options.plan();
        EXPECT_FALSE(p.empty);
        // The left edge is the same in each mode: the extra Lineart pixel is added on the right.
        EXPECT_EQ(p.request.area.x, 118u);
        EXPECT_EQ(p.request.area.y, 59u);
        EXPECT_EQ(p.request.area.width, c.width);
        EXPECT_EQ(p.request.area.height, 236u);
        EXPECT_EQ(p.parameters.format, c.format);
        EXPECT_EQ(p.parameters.depth, c.depth);
        EXPECT_EQ(p.parameters.pixels_per_line, SANE_Int(c.width));
        EXPECT_EQ(p.parameters.lines, 236);
        EXPECT_EQ(p.parameters.bytes_per_line, c.bytes_per_line);
        EXPECT_TRUE(p.parameters.last_frame);
    }

    // A preview is the whole bed at the lowest resolution.
    SANE_Bool on = SANE_TRUE;
    ASSERT_EQ(options.set(n(Option::preview), &on, &info), SANE_STATUS_GOOD);
    // The last case left the mode at Lineart, whose lines are whole bytes; 1275 is no multiple of
    // 8.
    ASSERT_EQ(set_text(Option::mode, "Color"), SANE_STATUS_GOOD);
    const ScanPlan preview = options.plan();
    // The area set above is ignored: 8.5 inches at 150 dpi is 1275 pixels, and 11.7 inches is 1755
    // lines.
    EXPECT_EQ(preview.request.resolution_x, 150u);
    EXPECT_EQ(preview.parameters.pixels_per_line, 1275);
    EXPECT_EQ(preview.parameters.lines, 1755);

    // A corner above or left of the other leaves nothing to scan.
    on = SANE_FALSE;
    // The preview has to go off first, because it would scan the whole bed whatever the corners
    // say.
    options.set(n(Option::preview), &on, &info);
    // 5 mm lies left of tl_x at 10 mm. The value itself is accepted, and only the plan reports
    // that nothing is left.
    ASSERT_EQ(set_word(Option::br_x, SANE_FIX(5)), SANE_STATUS_GOOD);
    EXPECT_TRUE(options.plan().empty);
}

TEST_F(OptionRules, CustomGammaTableIsClampedAndSentForEveryChannel) {
    SANE_Bool on = SANE_TRUE;
    // The table is inactive until custom gamma is on, and an inactive option refuses to be set.
    ASSERT_EQ(options.set(n(Option::custom_gamma), &on, &info), SANE_STATUS_GOOD);
    SANE_Word table[gamma_entries];
    // A falling table, where entry 10 is 245 and entry 255 is 0, cannot be mistaken for a plain
    // rising one.
    for (std::size_t i = 0; i < gamma_entries; ++i) table[i] = SANE_Word(255 - i);
    // Above the highest value of 255, so it has to be clamped; the call still succeeds and reports
    // the change as inexact.
    table[0] = 300;
    ASSERT_EQ(options.set(n(Option::gamma_table), table, &info), SANE_STATUS_GOOD);
    EXPECT_TRUE(info & SANE_INFO_INEXACT);
    EXPECT_EQ(table[0], 255);
    const ScanPlan p = options.plan();
    ASSERT_TRUE(p.request.tables.has_value());
    // One table is set, and each channel of the request must carry it, with the clamped first
    // entry.
    for (const host::GammaTable& t : *p.request.tables) {
        EXPECT_EQ(t[0], 255);
        EXPECT_EQ(t[10], 245);
        EXPECT_EQ(t[255], 0);
    }
}

}  // namespace
}  // namespace quorvel::sane::testing
