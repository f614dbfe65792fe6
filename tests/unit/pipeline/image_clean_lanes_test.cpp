// The noise filter's integer and lane arithmetic: every lane set against the scalar set
// over random rows of many widths, the spike bounds, and the exact small divisions over
// their whole range.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "pipeline/image_clean_kernels.h"

namespace {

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
                for (DWORD s = first; s < first + 3; ++s) {
                    d[r][s] = r < 2 ? 1625 : 1626;
                    h[r][s] = 1;
                }
            }
            const Spike_Rows rows{{h[0].data(), h[1].data(), h[2].data()},
                                  {d[0].data(), d[1].data(), d[2].data()}};
            const DWORD thresholds[][3] = {
                {p - 1, p, p + 1}, {0, 30000, 50000}, {0xFFFFFFFF, 0, 1}};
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
        SCOPED_TRACE(::testing::Message() << int(c.k1) << "/" << int(c.k2) << ", " << c.a);
        EXPECT_EQ(small_below(c.a, quotient), c.small);
        EXPECT_EQ(larger_from(c.a, quotient), c.larger);
    }
}

template <DWORD D, DWORD LIMIT>
void expect_exact_division()
{
    for (DWORD x = 0; x < LIMIT; ++x)
        ASSERT_EQ((divide_small<D, LIMIT>(x)), x / D) << D << " " << x;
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

typedef Signed Lanes4 __attribute__((vector_size(16)));
typedef float Floats4 __attribute__((vector_size(16)));

template <DWORD D>
void expect_exact_float_division()
{
    constexpr Signed limit = 1 << 20;
    for (Signed x = -limit + 1; x < limit; x += 4) {
        const Lanes4 v = {x, x + 1, x + 2, x + 3};
        const Lanes4 q = divide_small_float<D, Floats4>(v);
        for (int i = 0; i < 4; ++i) {
            if (v[i] < limit) {
                ASSERT_EQ(q[i], v[i] / Signed(D)) << D << " " << v[i];
            }
        }
    }
}

TEST(ImageCleanLanes, FloatDivisionsTruncateExactlyBothWays)
{
    // Exact multiples, whose float product may fall just short, and negative sums.
    expect_exact_float_division<2>();
    expect_exact_float_division<3>();
    expect_exact_float_division<6>();
    expect_exact_float_division<9>();
    expect_exact_float_division<16>();
}

}  // namespace
