// The noise filter's integer and lane arithmetic: every lane set against the scalar set
// over random rows of many widths, the exact small divisions over their whole range, and
// whole images against the filter computed as it is described, with its quotients and
// its three-row product in floating point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "pipeline/image_clean_kernels.h"
#include "pipeline/pipeline.h"
#include "plugin_fixture.h"

namespace {

template <typename Sample>
using Image = std::vector<std::vector<Sample>>;

// Widths around every lane and group boundary (4 and 8 lanes, 12 and 24 samples a group),
// the smallest rows and a long one.
const DWORD widths[] = {5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 23, 24, 25, 31, 32, 33, 47,
                        48, 49, 50, 63, 64, 65, 100, 257, 1001};

std::vector<const Clean_Kernels*> lane_sets()
{
    std::vector<const Clean_Kernels*> sets{&lane_clean_kernels()};
    if (avx2_clean_kernels()) sets.push_back(avx2_clean_kernels());
    return sets;
}

const char* name_of(const Clean_Kernels* set)
{
    return set == &lane_clean_kernels() ? "four lanes" : "AVX2";
}

// Rows like a scan (a level, some noise, a few edges and spikes) or samples over the whole
// range, so that sums, clamps and signs reach their limits.
template <typename Sample>
std::vector<Sample> random_row(std::mt19937& random, DWORD n, bool full_range)
{
    constexpr int top = sizeof(Sample) == 1 ? 255 : 65535;
    std::vector<Sample> row(3 * n);
    std::uniform_int_distribution<int> any(0, top);
    std::normal_distribution<double> noise(0, top / 40.0);
    const int level = any(random);
    for (DWORD s = 0; s < row.size(); ++s) {
        int v = full_range ? any(random) : level + int(noise(random));
        if (!full_range && random() % 29 == 0) v = any(random);
        row[s] = static_cast<Sample>(std::clamp(v, 0, top));
    }
    return row;
}

template <typename Sample>
const Row_Kernels<Sample>& rows_of(const Clean_Kernels& set)
{
    if constexpr (sizeof(Sample) == 1)
        return set.rows_8;
    else
        return set.rows_16;
}

template <typename Sample>
void expect_rows_agree(const Clean_Kernels& set, std::mt19937& random)
{
    for (DWORD n : widths) {
        for (bool full_range : {false, true}) {
            SCOPED_TRACE(::testing::Message() << name_of(&set) << ", " << 8 * sizeof(Sample)
                                              << " bits, " << n << " pixels"
                                              << (full_range ? ", full range" : ""));
            const DWORD samples = 3 * n;
            const auto previous = random_row<Sample>(random, n, full_range);
            const auto data = random_row<Sample>(random, n, full_range);
            const auto next = random_row<Sample>(random, n, full_range);

            std::vector<Signed> high(samples), high_ref(samples);
            std::vector<DWORD> diff(samples), diff_ref(samples);
            rows_of<Sample>(set).analyse(next.data(), high.data(), diff.data(), n);
            rows_of<Sample>(scalar_clean_kernels())
                .analyse(next.data(), high_ref.data(), diff_ref.data(), n);
            EXPECT_EQ(high, high_ref);
            EXPECT_EQ(diff, diff_ref);

            // The filter passes its oldest row as the newest row's buffer too.
            auto smoothed = [&](const Clean_Kernels& k) {
                std::vector<Sample> newest = previous, out = next;
                std::vector<DWORD> column(samples);
                std::vector<Signed> detail(samples);
                rows_of<Sample>(k).smooth(newest.data(), data.data(), out.data(), newest.data(),
                                          column.data(), detail.data(), n);
                return std::make_pair(out, newest);
            };
            EXPECT_EQ(smoothed(set), smoothed(scalar_clean_kernels()));
        }
    }
}

TEST(ImageCleanLanes, RowLoopsAgreeWithTheScalarLoops)
{
    std::mt19937 random(18);
    for (const Clean_Kernels* set : lane_sets()) {
        expect_rows_agree<BYTE>(*set, random);
        expect_rows_agree<WORD>(*set, random);
    }
}

TEST(ImageCleanLanes, SpikeCandidatesAgreeWithTheExactTests)
{
    // Products exactly at, one below and one above each threshold, and the largest ones;
    // high-frequency signs of every kind, zero included.
    std::mt19937 random(7);
    std::uniform_int_distribution<DWORD> diff(0, 260100);
    std::uniform_int_distribution<Signed> high(-2, 2);
    for (const Clean_Kernels* set : lane_sets()) {
        for (DWORD n : widths) {
            SCOPED_TRACE(::testing::Message() << name_of(set) << ", " << n << " pixels");
            const DWORD samples = 3 * n;
            std::vector<DWORD> d[3];
            std::vector<Signed> h[3];
            for (int r = 0; r < 3; ++r) {
                for (DWORD s = 0; s < samples; ++s) {
                    d[r].push_back(random() % 4 ? diff(random) % 600 : diff(random));
                    h[r].push_back(high(random));
                }
            }
            const DWORD first = samples >= 30 ? 12 : 0;
            const DWORD last = samples >= 30 ? samples - 15 : samples;
            // A product whose float neighbours are 256 apart, in each channel, among small
            // ones: no other lane of its group passes.
            const DWORD p = 1625u * 1625u * 1626u;
            for (int r = 0; r < 3; ++r) {
                for (DWORD s = first; s < std::min(first + 48, samples); ++s) d[r][s] %= 8;
                for (DWORD s = first; s < first + 3; ++s) d[r][s] = r < 2 ? 1625 : 1626, h[r][s] = 1;
            }
            const Spike_Rows rows{{h[0].data(), h[1].data(), h[2].data()},
                                  {d[0].data(), d[1].data(), d[2].data()}};
            const DWORD thresholds[][3] = {{p - 1, p, p + 1}, {0, 30000, 50000}, {0xFFFFFFFF, 0, 1}};
            for (const auto& t : thresholds) {
                std::vector<DWORD> found(samples), expected(samples);
                const DWORD count = set->spike_candidates(rows, first, last, t, found.data());
                const DWORD expected_count = scalar_clean_kernels().spike_candidates(
                    rows, first, last, t, expected.data());
                ASSERT_EQ(count, expected_count);
                found.resize(count);
                expected.resize(count);
                EXPECT_EQ(found, expected);
            }
        }
    }
}

TEST(ImageCleanLanes, SpikeBoundsFollowTheFloatingPointQuotients)
{
    struct Case {
        BYTE k1, k2;      // the quotient K1 / K2
        DWORD a;          // the integer divided by it
        DWORD small, larger;
    };
    const Case cases[] = {
        {4, 3, 4, 3, 4},       // 4 / (4 / 3) is 3: only 0 .. 2 lie below, 4 lies above
        {4, 3, 5, 4, 4},       // 3.75
        {1, 49, 1, 50, 50},    // 49.000000000000007: 49 lies below it
        {1, 75, 3, 225, 225},  // 224.99999999999997: 225 lies above it
        {0, 3, 0, 0, 0xFFFFFFFF},           // 0 / 0: nothing compares
        {0, 3, 7, 0xFFFFFFFF, 0xFFFFFFFF},  // infinite: all below, nothing above
    };
    for (const Case& c : cases) {
        const double quotient = static_cast<double>(c.k1) / c.k2;
        EXPECT_EQ(small_below(c.a, quotient), c.small) << int(c.k1) << "/" << int(c.k2) << " " << c.a;
        EXPECT_EQ(larger_from(c.a, quotient), c.larger) << int(c.k1) << "/" << int(c.k2) << " " << c.a;
    }
}

template <DWORD D, DWORD LIMIT>
void expect_exact_division()
{
    for (DWORD x = 0; x < LIMIT; ++x) ASSERT_EQ((divide_small<D, LIMIT>(x)), x / D) << D << " " << x;
}

TEST(ImageCleanLanes, SmallDivisionsAreExactOverTheirRange)
{
    // The sums of three and nine 8-bit and 16-bit samples, and the widest range.
    expect_exact_division<3, sum_limit<BYTE>(3)>();
    expect_exact_division<9, sum_limit<BYTE>(9)>();
    expect_exact_division<3, sum_limit<WORD>(3)>();
    expect_exact_division<9, sum_limit<WORD>(9)>();
    expect_exact_division<2, (1u << 20)>();
    expect_exact_division<3, (1u << 20)>();
    expect_exact_division<6, (1u << 20)>();
    expect_exact_division<9, (1u << 20)>();
}

// ---- the filter as described, in floating point where it divides or multiplies ----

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

class ImageCleanExact : public PluginTest {
protected:
    void TearDown() override
    {
        Image_Clean_Free();
        PluginTest::TearDown();
    }

    template <typename Sample>
    Image<Sample> filter(const Image<Sample>& image, DWORD n, const DWORD (&t)[3],
                         const BYTE (&k)[4])
    {
        const DWORD height = DWORD(image.size());
        Image<Sample> out;
        std::vector<Sample> buffer(3 * n);
        for (DWORD row = 0; row <= height; ++row) {
            if (row < height) buffer = image[row];
            BOOL ok;
            if constexpr (sizeof(Sample) == 1)
                ok = scanner().Image_Clean(buffer.data(), n, t[0], t[1], t[2], row, height, 1,
                                           k[0], k[1], k[2], k[3]);
            else
                ok = scanner().Image_Clean_16(buffer.data(), n, t[0], t[1], t[2], row, height,
                                              1, k[0], k[1], k[2], k[3]);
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
                        image.push_back(random_row<Sample>(random, n, false));
                    Described<Sample> described(n, t, k);
                    EXPECT_EQ(filter(image, n, t, k), described.run(image));
                    replaced += described.replaced;
                }
            }
        }
        EXPECT_GT(replaced, 100) << "the images hardly test the spike correction";
    }
};

TEST_F(ImageCleanExact, ImagesComeOutAsTheFloatingPointFilterGivesThem)
{
    expect_as_described<BYTE>();
    expect_as_described<WORD>();
}

}  // namespace
