// The noise-cleaning filter, both variants, on small images worked out by hand.
#include <gtest/gtest.h>

#include <vector>

#include "pipeline/pipeline.h"
#include "plugin_fixture.h"

namespace {

template <typename Sample>
using Image = std::vector<std::vector<Sample>>;

template <typename Sample>
struct Pixel {
    Sample r, g, b;
};

template <typename Sample>
std::vector<Sample> row_of(DWORD pixels, Pixel<Sample> fill)
{
    std::vector<Sample> row;
    for (DWORD p = 0; p < pixels; ++p) row.insert(row.end(), {fill.r, fill.g, fill.b});
    return row;
}

class ImageClean : public PluginTest {
protected:
    void TearDown() override
    {
        Image_Clean_Free();
        PluginTest::TearDown();
    }

    // Feeds the rows as the pipeline does and collects what each call hands back; the
    // call with Row 0 hands back nothing.
    template <typename Sample>
    Image<Sample> filter(const Image<Sample>& image, DWORD pixels)
    {
        const DWORD height = static_cast<DWORD>(image.size());
        Image<Sample> out;
        std::vector<Sample> buffer(3 * pixels);
        for (DWORD row = 0; row <= height; ++row) {
            if (row < height) buffer = image[row];
            BOOL ok;
            if constexpr (sizeof(Sample) == 1)
                ok = scanner().Image_Clean(buffer.data(), pixels, 30000, 30000, 30000, row, height,
                                           1, 4, 3, 7, 10);
            else
                ok = scanner().Image_Clean_16(buffer.data(), pixels, 30000, 30000, 30000, row,
                                              height, 1, 4, 3, 7, 10);
            EXPECT_EQ(ok, 1) << "row " << row;
            if (row > 0) out.push_back(buffer);
        }
        return out;
    }
};

TEST_F(ImageClean, OneAndTwoRowImagesComeBackAsReceived)
{
    const Image<BYTE> one = {{10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3, 4, 5, 6}};
    EXPECT_EQ(filter(one, 5), one);
    const Image<BYTE> two = {one[0], row_of<BYTE>(5, {7, 8, 9})};
    EXPECT_EQ(filter(two, 5), two);
}

TEST_F(ImageClean, NeutralImagesPassUnchanged)
{
    // Gray pixels: the three channels share all their detail, so smoothing gives it back.
    Image<BYTE> image;
    for (BYTE r = 0; r < 5; ++r) {
        std::vector<BYTE> row;
        for (BYTE p = 0; p < 12; ++p) {
            const BYTE v = BYTE((r * 37 + p * 91) % 256);
            row.insert(row.end(), {v, v, v});
        }
        image.push_back(row);
    }
    EXPECT_EQ(filter(image, 12), image);
}

TEST_F(ImageClean, SmoothingKeepsCommonDetailAndClamps)
{
    // Three rows of one surround colour; the middle row's pixel 2 differs. Its output is the
    // 3 x 3 mean per channel plus the channels' mean detail.
    struct Case {
        Pixel<BYTE> surround, centre, out_centre, out_beside;
    };
    const Case cases[] = {
        // A red spot: mean red 10, detail (80, 0, 0) shared as 26; beside it the detail
        // -10 is shared as -3 (truncated toward zero) and green clamps at 0.
        {{0, 0, 0}, {90, 0, 0}, {36, 26, 26}, {7, 0, 0}},
        // White on red: red 255 + 151 clamps at 255.
        {{255, 0, 0}, {255, 255, 255}, {255, 179, 179}, {237, 10, 10}},
        // Black on cyan: red 0 - 150 clamps at 0.
        {{0, 255, 255}, {0, 0, 0}, {0, 76, 76}, {19, 245, 245}},
    };
    for (const Case& c : cases) {
        Image<BYTE> image(3, row_of<BYTE>(5, c.surround));
        image[1][6] = c.centre.r;
        image[1][7] = c.centre.g;
        image[1][8] = c.centre.b;
        const Image<BYTE> out = filter(image, 5);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0], image[0]);
        EXPECT_EQ(out[2], image[2]);
        const std::vector<BYTE>& row = out[1];
        EXPECT_EQ((std::vector<BYTE>(row.begin() + 6, row.begin() + 9)),
                  (std::vector<BYTE>{c.out_centre.r, c.out_centre.g, c.out_centre.b}));
        EXPECT_EQ((std::vector<BYTE>(row.begin() + 3, row.begin() + 6)),
                  (std::vector<BYTE>{c.out_beside.r, c.out_beside.g, c.out_beside.b}));
        // The edge pixels average their 2-pixel column pair, away from the centre.
        EXPECT_EQ((std::vector<BYTE>(row.begin(), row.begin() + 3)),
                  (std::vector<BYTE>{c.surround.r, c.surround.g, c.surround.b}));
    }
}

TEST_F(ImageClean, SpikeInThreeRowsIsReplacedButASingleOneIsNot)
{
    // Gray 100 with red 200 at pixel 6: the spike's detail stands out horizontally and
    // from the other channels.
    auto spiky = [] {
        std::vector<BYTE> row = row_of<BYTE>(12, {100, 100, 100});
        row[18] = 200;
        return row;
    };
    const std::vector<BYTE> flat = row_of<BYTE>(12, {100, 100, 100});

    const Image<BYTE> repeated(5, spiky());
    const Image<BYTE> out = filter(repeated, 12);
    EXPECT_EQ(out[0], repeated[0]);  // first and last rows as received, spike included
    EXPECT_EQ(out[4], repeated[4]);
    for (int r = 1; r < 4; ++r) EXPECT_EQ(out[r], flat) << "row " << r;

    // The same spike in one row only is no defect that persists: it stays, and smoothing
    // alone gives 111 + 29 and 100 + 29.
    const Image<BYTE> single = {flat, spiky(), flat};
    const std::vector<BYTE> smoothed = filter(single, 12)[1];
    EXPECT_EQ(smoothed[18], 140);
    EXPECT_EQ(smoothed[19], 129);
    EXPECT_EQ(smoothed[20], 129);
}

TEST_F(ImageClean, SixteenBitVariantWorksAtEightBitScale)
{
    // The spike of the 8-bit case at 256 times the values: the same decision.
    auto spiky = [] {
        std::vector<WORD> row = row_of<WORD>(12, {25600, 25600, 25600});
        row[18] = 51200;
        return row;
    };
    const Image<WORD> repeated(4, spiky());
    const Image<WORD> out = filter(repeated, 12);
    EXPECT_EQ(out[1], row_of<WORD>(12, {25600, 25600, 25600}));
    EXPECT_EQ(out[2], row_of<WORD>(12, {25600, 25600, 25600}));

    // White on red, clamped at 65535.
    Image<WORD> image(3, row_of<WORD>(5, {65535, 0, 0}));
    image[1][7] = image[1][8] = 65535;
    const std::vector<WORD> row = filter(image, 5)[1];
    EXPECT_EQ(row[6], 65535);
    EXPECT_EQ(row[7], 46117);
}

TEST_F(ImageClean, RowsOfUnsupportedWidthOrParametersAreLeftAlone)
{
    std::vector<BYTE> row = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<BYTE> original = row;
    for (DWORD r = 0; r <= 3; ++r) {
        EXPECT_EQ(scanner().Image_Clean(row.data(), 4, 0, 0, 0, r, 3, 1, 4, 3, 7, 10), 0);
        EXPECT_EQ(row, original);
    }
    row.resize(15);
    EXPECT_EQ(scanner().Image_Clean(row.data(), 5, 0, 0, 0, 0, 3, 0, 4, 3, 7, 10), 0);
    EXPECT_EQ(scanner().Image_Clean(row.data(), 5, 0, 0, 0, 0, 3, 1, 4, 0, 7, 10), 0);
}

}  // namespace
