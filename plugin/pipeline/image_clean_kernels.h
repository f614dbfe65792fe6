// The noise filter's per-row loops, as a scalar set and as lane sets chosen at run time.
// Every set gives the same results to the bit; the tests hold each against the scalar one.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "platform/types.h"

using Signed = std::int32_t;

// The loops over one row of n pixels (3 n samples, interleaved R, G, B).
template <typename Sample>
struct Row_Kernels {
    // High-frequency part of each sample (the sample less the horizontal mean of its pixel
    // and the two beside it; the edge pixels take their 2-pixel pair) and the products of
    // the channel differences, at 8-bit scale.
    void (*analyse)(const Sample* row, Signed* high, DWORD* diff, DWORD n);
    // Smoothing of the middle row `data` between `previous` and `next`: the 3 x 3 mean of
    // each channel plus the mean over the channels of the middle row's detail, clamped.
    // `next` receives the result and `newest` what `next` held. `low` and `detail` are
    // work rows of 3 n values.
    void (*smooth)(const Sample* previous, const Sample* data, Sample* next, Sample* newest,
                   DWORD* low, Signed* detail, DWORD n);
};

// Three consecutive rows, oldest first: their high-frequency parts and channel-difference
// products.
struct Spike_Rows {
    const Signed* high[3];
    const DWORD* diff[3];
};

struct Clean_Kernels {
    Row_Kernels<BYTE> rows_8;
    Row_Kernels<WORD> rows_16;
    // Samples s in [first, last) whose three-row product of channel differences exceeds
    // the threshold of its channel (s mod 3) and whose high-frequency part has the same
    // strict sign in all three rows, in increasing order into `found`; their count.
    // `first` is a multiple of 3.
    DWORD (*spike_candidates)(const Spike_Rows& rows, DWORD first, DWORD last,
                              const DWORD threshold[3], DWORD* found);
};

template <typename Sample>
const Row_Kernels<Sample>& rows_of(const Clean_Kernels& set)
{
    if constexpr (sizeof(Sample) == 1)
        return set.rows_8;
    else
        return set.rows_16;
}

const Clean_Kernels& scalar_clean_kernels();
// Four 32-bit lanes, the x86-64 baseline.
const Clean_Kernels& lane_clean_kernels();
// Eight 32-bit lanes; null where the processor has no AVX2.
const Clean_Kernels* avx2_clean_kernels();
// The widest set this processor runs.
const Clean_Kernels& clean_kernels();

// The spike tests compare integers with quotients taken in floating point (by Scale =
// K1 / K2 and Scale2 = K3 / K4, which need not hit an exact quotient: 1 / (1 / 49.0) lies
// above 49). Each comparison is one integer bound per integer operand, worked out with
// those very operations. A neighbour n counts as small beside h when
// |n| < small_below(|h|, Scale); another channel h' counts as smaller than h when
// |h| >= larger_from(|h'|, Scale2).
DWORD small_below(DWORD a, double scale);
DWORD larger_from(DWORD a, double scale2);

// Exact quotients of the non-negative sums the filter divides, without a division. Below
// LIMIT (at most 2^20), (x m) >> k with m = ceil(2^k / D) is exact when x (m D - 2^k) stays
// below 2^k; where no such k keeps x m within 32 bits, x = 1024 H + L is split first:
// x / D = H (1024 / D) + (H (1024 mod D) + L) / D.
template <DWORD D, DWORD LIMIT>
struct Small_Division {
    static_assert(D >= 2 && D <= 16 && LIMIT <= (1u << 20));
    static constexpr int direct_shift()
    {
        for (int k = 1; k < 32; ++k) {
            const std::uint64_t m = ((std::uint64_t{1} << k) + D - 1) / D;
            const std::uint64_t excess = m * D - (std::uint64_t{1} << k);
            if (excess * LIMIT < (std::uint64_t{1} << k) && m * LIMIT < (std::uint64_t{1} << 32))
                return k;
        }
        return 0;
    }
    static constexpr int shift = direct_shift();
    static constexpr DWORD magic = shift ? DWORD(((std::uint64_t{1} << shift) + D - 1) / D) : 0;

    static constexpr DWORD quotient = 1024 / D, remainder = 1024 % D;
    static constexpr DWORD split_magic = (65536 + D - 1) / D;
    // The split's last quotient: (y split_magic) >> 16 is y / D for every y it meets.
    static_assert((split_magic * D - 65536) * (1023 * (remainder + 1)) < 65536);

    // Always inlined: the lane sets call it on vectors of their own width and ABI.
    template <typename V>
    [[gnu::always_inline]] static V of(const V& x)
    {
        if constexpr (shift != 0) {
            return (x * magic) >> shift;
        } else {
            const V high = x >> 10;
            const V rest = high * remainder + (x & 1023);
            return high * quotient + ((rest * split_magic) >> 16);
        }
    }
};

template <DWORD D, DWORD LIMIT = (1u << 20), typename V>
[[gnu::always_inline]] inline V divide_small(const V& x)
{
    return Small_Division<D, LIMIT>::of(x);
}

// The same quotients, truncated toward zero, for signed lanes of |x| < 2^20 on float lanes
// F, where the multiply-and-shift would need the split: (|x| + 1/2) / D keeps 1 / (2 D)
// from the integers, and the float product lies within 1 / (8 D) of it.
template <DWORD D, typename F, typename I>
[[gnu::always_inline]] inline I divide_small_float(const I& x)
{
    static_assert(D >= 2 && D <= 16);
    // 1/2 with the sign of x, so that the quotient is odd in x as the integer one.
    const F half = F((x & Signed(-0x7FFFFFFF - 1)) | Signed(0x3F000000));
    return __builtin_convertvector((__builtin_convertvector(x, F) + half) * (1.0f / D), I);
}

// The largest sums the filter divides: three or nine samples.
template <typename Sample>
constexpr DWORD sum_limit(DWORD terms)
{
    return terms * DWORD(sizeof(Sample) == 1 ? 255 : 65535) + 1;
}

// ---- One sample or pixel at a time: the scalar set, and the edges of the lane sets ----

// 16-bit channel differences are taken at 8-bit scale so that the thresholds apply as is.
template <typename Sample>
constexpr int diff_shift = sizeof(Sample) == 1 ? 0 : 8;

template <typename Sample>
constexpr Signed max_sample = sizeof(Sample) == 1 ? 255 : 65535;

// Sample s of a pixel with one neighbour, the first or the last of the row.
template <typename Sample>
inline Signed edge_high(const Sample* row, DWORD s, DWORD neighbour)
{
    return Signed{row[s]} - Signed((DWORD{row[s]} + row[neighbour]) >> 1);
}

template <typename Sample>
inline Signed inner_high(const Sample* row, DWORD s)
{
    return Signed{row[s]} - Signed((DWORD{row[s - 3]} + row[s] + row[s + 3]) / 3);
}

// The channel-difference products of the pixel whose first sample is s.
template <typename Sample>
inline void diff_pixel(const Signed* high, DWORD* diff, DWORD s)
{
    constexpr int shift = diff_shift<Sample>;
    const DWORD rg = DWORD(std::abs(high[s] - high[s + 1])) >> shift;
    const DWORD rb = DWORD(std::abs(high[s] - high[s + 2])) >> shift;
    const DWORD gb = DWORD(std::abs(high[s + 1] - high[s + 2])) >> shift;
    diff[s] = rg * rb;
    diff[s + 1] = rg * gb;
    diff[s + 2] = rb * gb;
}

// The middle row's detail at sample s of pixel p: the sample less the 3 x 3 mean of its
// channel (the edge pixels take their 2-pixel column pair).
template <typename Sample>
inline Signed detail_of(const Sample* data, const DWORD* column, DWORD s, DWORD p, DWORD n)
{
    DWORD low;
    if (p == 0)
        low = (column[s] + column[s + 3]) / 6;
    else if (p == n - 1)
        low = (column[s - 3] + column[s]) / 6;
    else
        low = (column[s - 3] + column[s] + column[s + 3]) / 9;
    return Signed{data[s]} - Signed(low);
}

// The smoothed pixel whose first sample is s: the mean plus the detail the channels share.
template <typename Sample>
inline void output_pixel(const Sample* data, const Signed* detail, Sample* next, Sample* newest,
                         DWORD s)
{
    // Truncated toward zero: the sum may be negative.
    const Signed common = (detail[s] + detail[s + 1] + detail[s + 2]) / 3;
    for (DWORD c = 0; c < 3; ++c) {
        Signed v = Signed{data[s + c]} - detail[s + c] + common;
        if (v < 0) v = 0;
        if (v > max_sample<Sample>) v = max_sample<Sample>;
        newest[s + c] = next[s + c];
        next[s + c] = static_cast<Sample>(v);
    }
}

inline bool spike_candidate(const Spike_Rows& r, DWORD s, const DWORD threshold[3])
{
    const Signed before = r.high[0][s], h = r.high[1][s], after = r.high[2][s];
    if (!((before > 0 && h > 0 && after > 0) || (before < 0 && h < 0 && after < 0))) return false;
    // Exact in 64 bits, so the comparison is the one a floating-point product gives.
    return std::uint64_t{r.diff[0][s]} * r.diff[1][s] * r.diff[2][s] > threshold[s % 3];
}
