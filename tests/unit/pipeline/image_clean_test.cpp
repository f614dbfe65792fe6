// The noise-cleaning filter, both variants, on small images worked out by hand, and on
// random images against the filter computed as it is described, with its quotients and its
// three-row product in floating point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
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

// The filter as described, in floating point where it divides or multiplies.
template <typename Sample>
class Described {
public:
    Described(DWORD n, const DWORD (&t)[3], const BYTE (&k)[4])
        : n_(n), threshold_{t[0], t[1], t[2]}, scale_(double(k[0]) / k[1]),
          scale2_(double(k[2]) / k[3])
    {
    }

    // The rows the calls Row = 0 .. height hand back, the first call's excepted.
    Image<Sample> run(const Image<Sample>& image)
    {
        const DWORD height = DWORD(image.size());
        Image<Sample> out;
        for (DWORD row = 0; row <= height; ++row) {
            if (row == height) {
                out.push_back(last_);
                break;
            }
            std::vector<Sample> next = image[row];
            if (row == height - 1) last_ = next;
            analyse(next);
            if (row == 0) {
                previous_ = next, h1_ = h3_, d1_ = d3_;
                continue;
            }
            if (row == 1) {
                data_ = next, h2_ = h3_, d2_ = d3_;
                out.push_back(previous_);
                continue;
            }
            std::vector<double> product(3 * n_);
            for (DWORD s = 0; s < 3 * n_; ++s)
                product[s] = double(d1_[s]) * double(d2_[s]) * double(d3_[s]);
            if (row == 2) {
                correct(previous_, product);
                correct(data_, product);
            }
            correct(next, product);
            out.push_back(smooth(next));
            h1_ = h2_, h2_ = h3_, d1_ = d2_, d2_ = d3_;
            previous_ = data_, data_ = next;
        }
        return out;
    }

    int replaced = 0;

private:
    void analyse(const std::vector<Sample>& x)
    {
        const DWORD n = n_;
        h3_.assign(3 * n, 0);
        d3_.assign(3 * n, 0);
        for (DWORD p = 0; p < n; ++p) {
            for (DWORD c = 0; c < 3; ++c) {
                auto at = [&](DWORD q) { return long(x[3 * q + c]); };
                long low;
                if (p == 0)
                    low = (at(0) + at(1)) / 2;
                else if (p == n - 1)
                    low = (at(n - 2) + at(n - 1)) / 2;
                else
                    low = (at(p - 1) + at(p) + at(p + 1)) / 3;
                h3_[3 * p + c] = at(p) - low;
            }
            const long h0 = h3_[3 * p], h1 = h3_[3 * p + 1], h2 = h3_[3 * p + 2];
            const int shift = sizeof(Sample) == 1 ? 0 : 8;
            const long rg = std::labs(h0 - h1) >> shift, rb = std::labs(h0 - h2) >> shift,
                       gb = std::labs(h1 - h2) >> shift;
            d3_[3 * p] = rg * rb, d3_[3 * p + 1] = rg * gb, d3_[3 * p + 2] = rb * gb;
        }
    }

    void correct(std::vector<Sample>& y, const std::vector<double>& product)
    {
        if (n_ < 10) return;
        for (DWORD p = 4; p <= n_ - 6; ++p) {
            for (DWORD c = 0; c < 3; ++c) {
                const DWORD s = 3 * p + c;
                const long h = h2_[s];
                if (!(product[s] > threshold_[c])) continue;
                bool pass = true;
                for (int k : {-4, -2, 2, 4})
                    pass = pass && double(std::labs(h2_[s + 3 * k])) < std::fabs(h / scale_);
                for (DWORD o = 0; o < 3; ++o)
                    if (o != c) pass = pass && std::fabs(h2_[3 * p + o] / scale2_) < std::labs(h);
                const long before = h1_[s], after = h3_[s];
                pass = pass && ((before > 0 && h > 0 && after > 0) ||
                                (before < 0 && h < 0 && after < 0));
                if (!pass) continue;
                const long m = (long(y[s - 3]) + y[s + 3]) >> 1;
                const long m2 = (long(y[s]) + y[s + 6]) >> 1;
                if (std::labs(long(y[s]) - m) > std::labs(long(y[s + 3]) - m2)) {
                    y[s] = static_cast<Sample>(m);
                    ++replaced;
                }
            }
        }
    }

    std::vector<Sample> smooth(const std::vector<Sample>& next) const
    {
        const DWORD n = n_;
        const long top = sizeof(Sample) == 1 ? 255 : 65535;
        std::vector<Sample> out(3 * n);
        for (DWORD p = 0; p < n; ++p) {
            long low[3], detail = 0;
            for (DWORD c = 0; c < 3; ++c) {
                const DWORD from = p == 0 ? 0 : p - 1, to = p == n - 1 ? p : p + 1;
                long sum = 0;
                for (DWORD q = from; q <= to; ++q)
                    sum += long(previous_[3 * q + c]) + data_[3 * q + c] + next[3 * q + c];
                low[c] = sum / long(3 * (to - from + 1));
                detail += long(data_[3 * p + c]) - low[c];
            }
            for (DWORD c = 0; c < 3; ++c)
                out[3 * p + c] = static_cast<Sample>(std::clamp(low[c] + detail / 3, 0L, top));
        }
        return out;
    }

    DWORD n_;
    DWORD threshold_[3];
    double scale_, scale2_;
    std::vector<Sample> previous_, data_, last_;
    std::vector<long> h1_, h2_, h3_, d1_, d2_, d3_;
};

// A level, noise and a few outliers, like a scan line.
template <typename Sample>
std::vector<Sample> scan_like_row(std::mt19937& random, DWORD n)
{
    constexpr int top = sizeof(Sample) == 1 ? 255 : 65535;
    std::uniform_int_distribution<int> any(0, top);
    std::normal_distribution<double> noise(0, top / 40.0);
    const int level = any(random);
    std::vector<Sample> row(3 * n);
    for (Sample& v : row)
        v = static_cast<Sample>(
            std::clamp(random() % 29 ? level + int(noise(random)) : any(random), 0, top));
    return row;
}

class ImageClean : public PluginTest {
protected:
    // Feeds the rows as the pipeline does and collects what each call hands back; the
    // call with Row 0 hands back nothing.
    template <typename Sample>
    Image<Sample> filter(const Image<Sample>& image, DWORD pixels,
                         const DWORD (&t)[3] = {30000, 30000, 30000},
                         const BYTE (&k)[4] = {4, 3, 7, 10})
    {
        const DWORD height = static_cast<DWORD>(image.size());
        Image<Sample> out;
        std::vector<Sample> buffer(3 * pixels);
        for (DWORD row = 0; row <= height; ++row) {
            if (row < height) buffer = image[row];
            BOOL ok;
            if constexpr (sizeof(Sample) == 1)
                ok = scanner().Image_Clean(buffer.data(), pixels, t[0], t[1], t[2], row, height,
                                           1, k[0], k[1], k[2], k[3]);
            else
                ok = scanner().Image_Clean_16(buffer.data(), pixels, t[0], t[1], t[2], row,
                                              height, 1, k[0], k[1], k[2], k[3]);
            EXPECT_EQ(ok, 1) << "row " << row;
            if (row > 0) out.push_back(buffer);
        }
        return out;
    }

    template <typename Sample>
    void expect_as_described()
    {
        // The pipeline's parameters, quotients of 1, and the zero numerators that make
        // Scale or Scale2 zero, quotients whose floating-point value misses the exact one
        // (1 / (1 / 49) lies above 49, 3 / (1 / 75) below 225); thresholds that let many
        // samples through.
        const BYTE parameters[][4] = {{4, 3, 7, 10}, {1, 1, 1, 1},  {0, 3, 7, 10},
                                      {4, 3, 0, 10}, {3, 4, 10, 7}, {255, 1, 1, 255},
                                      {1, 49, 1, 75}};
        const DWORD thresholds[][3] = {{30000, 30000, 30000}, {0, 10, 100}};
        std::mt19937 random(sizeof(Sample));
        int replaced = 0;
        for (const auto& k : parameters) {
            for (const auto& t : thresholds) {
                for (DWORD n : {10u, 17u, 64u, 333u}) {
                    SCOPED_TRACE(::testing::Message()
                                 << 8 * sizeof(Sample) << " bits, K " << int(k[0]) << " "
                                 << int(k[1]) << " " << int(k[2]) << " " << int(k[3])
                                 << ", threshold " << t[0] << ", " << n << " pixels");
                    Image<Sample> image;
                    for (int r = 0; r < 7; ++r)
                        image.push_back(scan_like_row<Sample>(random, n));
                    Described<Sample> described(n, t, k);
                    EXPECT_EQ(filter(image, n, t, k), described.run(image));
                    replaced += described.replaced;
                }
            }
        }
        EXPECT_GT(replaced, 100) << "the images hardly test the spike correction";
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

TEST_F(ImageClean, RandomImagesComeOutAsTheFloatingPointFilterGivesThem)
{
    expect_as_described<BYTE>();
    expect_as_described<WORD>();
}

}  // namespace
