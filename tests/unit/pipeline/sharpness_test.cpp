/*
 * Checks a one-line sharpening filter against hand-computed pixels, then the calls that must leave
 * their output alone. The cases run through one helper that returns a fresh output line, so no
 * state passes between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "quorvel/plugin.h"

namespace {

using Line = std::vector<uint8_t>;

// The table holds one coefficient per pixel and its length is the width passed on, so a colour
// line needs three bytes in `in` for each entry. Bytes the filter skips keep the fill value, which
// no expected line contains, so a gap shows as a mismatch.
Line sharpen(Line in, bool color, std::vector<double> table, uint8_t fill = 0xAA)
{
    Line out(in.size(), fill);
    function_s_1(in.data(), out.data(), static_cast<unsigned>(table.size()), color, table.data());
    return out;
}

}  // namespace

TEST(Sharpness, WorkedLines)
{
    struct Case {
        const char* name;
        Line in;
        bool color;
        std::vector<double> table;
        Line out;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // At either end the pixel stands in for its missing neighbour: with k = 0.5, 10 beside 20
    // gives 20 - 5 - 10 + 0.5 = 5.5, stored as 5.
    const Case cases[] = {
        // 300 - 100 - 200 + 0.5 truncates to 0; 400.5 clamps to 255.
        {"gray k=1", {100, 200, 100}, false, {1, 1, 1}, {0, 255, 0}},
        {"gray k=0.5", {10, 20, 30}, false, {0.5, 0.5, 0.5}, {5, 20, 35}},
        {"coefficient 0 copies", {10, 200, 30}, false, {0, 0, 0}, {10, 200, 30}},
        {"mixed coefficients", {10, 200, 30}, false, {0, 1, 0}, {10, 255, 30}},
        // Channels of a colour pixel see only their own neighbours.
        {"colour",
         {10, 100, 0, 20, 100, 255, 30, 100, 0},
         true,
         {0.5, 0.5, 0.5},
         {5, 100, 0, 20, 100, 255, 35, 100, 0}},
        {"one colour pixel", {7, 128, 250}, true, {3.0}, {7, 128, 250}},
        {"NaN coefficient", {10, 20, 30}, false, {nan, 0, nan}, {0, 20, 0}},
        {"negative coefficient blurs", {0, 90, 0}, false, {-0.25, -0.25, -0.25}, {23, 45, 23}},
        // 0.02 as a double lies a hair above 0.02, so the middle sum lies a hair below 1:
        // extended precision keeps it there (0), double precision rounds it up to 1.
        {"extended precision", {13, 1, 14}, false, {0.02, 0.02, 0.02}, {13, 0, 14}},
    };
    for (const Case& c : cases) EXPECT_EQ(sharpen(c.in, c.color, c.table), c.out) << c.name;
}

TEST(Sharpness, ZeroWidthWritesNothing)
{
    uint8_t in = 1, out = 0xAA;
    double k = 1;
    function_s_1(&in, &out, 0, false, &k);
    function_s_1(&in, &out, 0, true, &k);
    EXPECT_EQ(out, 0xAA);
}

// The call returns 0 and leaves the table as it was, even with a null table.
TEST(Sharpness, TableBuilderBuildsNothing)
{
    std::vector<double> table = {1.5, -2, 0};
    EXPECT_EQ(function_s_0(0, 3, 600, 1200, table.data()), 0);
    EXPECT_EQ(function_s_0(100, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(table, (std::vector<double>{1.5, -2, 0}));
}
