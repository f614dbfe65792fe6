// The noise filter's row loops on 32-bit lanes, written once with the compiler's vector
// extensions: four lanes for the x86-64 baseline, eight in functions compiled for AVX2.
// Neighbouring samples of one channel lie 3 apart, so a lane reads its neighbours at
// offsets of 3; the three channels of a pixel differ in what they combine, so the lanes
// work in groups of three vectors (a whole number of pixels) with a channel mask each.
// The first and last pixels, and what is left at the end of a row, go one at a time.

// The helpers here pass eight-lane vectors by value, but they are always inlined into the
// functions compiled for AVX2: no call with the baseline's vector ABI is ever made.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <cstring>

#include "pipeline/image_clean_kernels.h"

namespace {

#define LANE_INLINE [[gnu::always_inline]] inline

template <typename V, typename T>
LANE_INLINE V load(const T* p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T, typename V>
LANE_INLINE void store(T* p, const V& v)
{
    std::memcpy(p, &v, sizeof v);
}

typedef std::uint8_t Bytes16 __attribute__((vector_size(16)));
typedef std::uint16_t Words8 __attribute__((vector_size(16)));
typedef std::uint64_t Halves __attribute__((vector_size(16)));

// Samples widen by interleaving them with zero bytes, and narrow by picking their low bytes:
// the compilers turn these shuffles into the processor's zero-extensions and byte shuffles,
// where converting short vectors element by element would go through general registers.
template <int N>
struct Lanes;

template <>
struct Lanes<4> {
    typedef std::uint32_t U __attribute__((vector_size(16)));
    typedef std::int32_t I __attribute__((vector_size(16)));
    typedef float F __attribute__((vector_size(16)));

    LANE_INLINE static Bytes16 low_half(const void* p, DWORD bytes)
    {
        std::uint64_t x = 0;
        std::memcpy(&x, p, bytes);
        const Halves h = {x, 0};
        return Bytes16(h);
    }
    LANE_INLINE static U widen(const BYTE* p)
    {
        const Bytes16 b = low_half(p, 4), z = {};
        const Words8 w = Words8(__builtin_shufflevector(b, z, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20,
                                                        5, 21, 6, 22, 7, 23));
        return U(__builtin_shufflevector(w, Words8{}, 0, 8, 1, 9, 2, 10, 3, 11));
    }
    LANE_INLINE static U widen(const WORD* p)
    {
        const Words8 w = Words8(low_half(p, 8)), z = {};
        return U(__builtin_shufflevector(w, z, 0, 8, 1, 9, 2, 10, 3, 11));
    }
    LANE_INLINE static void narrow(BYTE* p, const I& v)
    {
        const Bytes16 b = Bytes16(v);
        const Bytes16 low = __builtin_shufflevector(b, b, 0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                    0, 0, 0);
        std::memcpy(p, &low, 4);
    }
    LANE_INLINE static void narrow(WORD* p, const I& v)
    {
        const Words8 w = Words8(v);
        const Words8 low = __builtin_shufflevector(w, w, 0, 2, 4, 6, 0, 0, 0, 0);
        std::memcpy(p, &low, 8);
    }
};

template <>
struct Lanes<8> {
    typedef std::uint32_t U __attribute__((vector_size(32)));
    typedef std::int32_t I __attribute__((vector_size(32)));
    typedef float F __attribute__((vector_size(32)));
    typedef std::uint8_t Bytes32 __attribute__((vector_size(32)));
    typedef std::uint16_t Words16 __attribute__((vector_size(32)));

    LANE_INLINE static U widen(const BYTE* p)
    {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        const Halves h = {x, 0};
        const Bytes16 b = Bytes16(h), z = {};
        return words_to_lanes(Words8(__builtin_shufflevector(b, z, 0, 16, 1, 16, 2, 16, 3, 16, 4,
                                                             16, 5, 16, 6, 16, 7, 16)));
    }
    LANE_INLINE static U widen(const WORD* p) { return words_to_lanes(load<Words8>(p)); }
    LANE_INLINE static U words_to_lanes(const Words8& w)
    {
        return U(__builtin_shufflevector(w, Words8{}, 0, 8, 1, 8, 2, 8, 3, 8, 4, 8, 5, 8, 6, 8, 7,
                                         8));
    }
    LANE_INLINE static void narrow(BYTE* p, const I& v)
    {
        const Bytes32 b = Bytes32(v);
        const Bytes32 low = __builtin_shufflevector(b, b, 0, 4, 8, 12, 16, 20, 24, 28, 0, 0, 0, 0,
                                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                    0, 0, 0, 0, 0);
        std::memcpy(p, &low, 8);
    }
    LANE_INLINE static void narrow(WORD* p, const I& v)
    {
        const Words16 w = Words16(v);
        const Words16 low = __builtin_shufflevector(w, w, 0, 2, 4, 6, 8, 10, 12, 14, 0, 0, 0, 0,
                                                    0, 0, 0, 0);
        std::memcpy(p, &low, 16);
    }
};

// N samples of a row as unsigned lanes, and back.
template <int N, typename Sample>
LANE_INLINE typename Lanes<N>::U load_samples(const Sample* p)
{
    return Lanes<N>::widen(p);
}

template <int N, typename Sample>
LANE_INLINE void store_samples(Sample* p, const typename Lanes<N>::I& v)
{
    Lanes<N>::narrow(p, v);
}

template <typename I>
LANE_INLINE I absolute(const I& v)
{
    const I sign = v >> 31;
    return (v ^ sign) - sign;
}

// Lane masks of the three vectors of a group: all ones where the lane holds channel c.
template <int N>
struct Channel_Masks {
    typename Lanes<N>::I of[3][3];  // [vector of the group][channel]
};

template <int N>
LANE_INLINE Channel_Masks<N> channel_masks()
{
    Channel_Masks<N> m;
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < N; ++i) m.of[k][c][i] = (k * N + i) % 3 == c ? -1 : 0;
    return m;
}

template <typename I>
LANE_INLINE I choose(const I& c0, const I& c1, const I& a0, const I& a1, const I& a2)
{
    return (c0 & a0) | (c1 & a1) | (~(c0 | c1) & a2);
}

// x / D truncated toward zero for lanes of |x| < LIMIT: a multiply and shift where one fits
// 32 bits (on the magnitude), float lanes where it would need the split.
template <int N, DWORD D, DWORD LIMIT>
LANE_INLINE typename Lanes<N>::I quotient(const typename Lanes<N>::I& x)
{
    using I = typename Lanes<N>::I;
    using U = typename Lanes<N>::U;
    if constexpr (Small_Division<D, LIMIT>::shift != 0) {
        const I sign = x >> 31;
        return (I(divide_small<D, LIMIT>(U((x ^ sign) - sign))) ^ sign) - sign;
    } else {
        return divide_small_float<D, typename Lanes<N>::F>(x);
    }
}

template <typename Sample, int N>
LANE_INLINE void analyse(const Sample* row, Signed* high, DWORD* diff, DWORD n)
{
    using U = typename Lanes<N>::U;
    using I = typename Lanes<N>::I;
    const DWORD samples = 3 * n;
    for (DWORD c = 0; c < 3; ++c) {
        high[c] = edge_high(row, c, 3 + c);
        high[samples - 3 + c] = edge_high(row, samples - 3 + c, samples - 6 + c);
    }
    DWORD s = 3;
    for (; s + N + 3 <= samples; s += N) {
        const U sum = load_samples<N>(row + s - 3) + load_samples<N>(row + s) +
                      load_samples<N>(row + s + 3);
        const I mean = quotient<N, 3, sum_limit<Sample>(3)>(I(sum));
        store(high + s, I(load_samples<N>(row + s)) - mean);
    }
    for (; s < samples - 3; ++s) high[s] = inner_high(row, s);

    constexpr int shift = diff_shift<Sample>;
    const Channel_Masks<N> m = channel_masks<N>();
    DWORD p = 3;
    for (; p + 3 * N + 2 <= samples; p += 3 * N) {
        for (int k = 0; k < 3; ++k) {
            const Signed* h = high + p + k * N;
            const I before2 = load<I>(h - 2), before1 = load<I>(h - 1);
            const I after1 = load<I>(h + 1), after2 = load<I>(h + 2);
            // The two other channels of the lane's pixel.
            const I* c = m.of[k];
            const I first = choose(c[0], c[1], after1, before1, before2);
            const I second = choose(c[0], c[1], after2, after1, before1);
            const I here = load<I>(h);
            const I a = absolute(here - first) >> shift;
            const I b = absolute(here - second) >> shift;
            store(diff + p + k * N, U(a) * U(b));
        }
    }
    diff_pixel<Sample>(high, diff, 0);
    for (; p < samples; p += 3) diff_pixel<Sample>(high, diff, p);
}

template <typename Sample, int N>
LANE_INLINE void smooth(const Sample* previous, const Sample* data, Sample* next,
                        Sample* newest, DWORD* column, Signed* detail, DWORD n)
{
    using U = typename Lanes<N>::U;
    using I = typename Lanes<N>::I;
    const DWORD samples = 3 * n;
    DWORD s = 0;
    for (; s + N <= samples; s += N)
        store(column + s, load_samples<N>(previous + s) + load_samples<N>(data + s) +
                              load_samples<N>(next + s));
    for (; s < samples; ++s) column[s] = DWORD{previous[s]} + data[s] + next[s];

    for (DWORD c = 0; c < 3; ++c) {
        detail[c] = detail_of(data, column, c, 0, n);
        detail[samples - 3 + c] = detail_of(data, column, samples - 3 + c, n - 1, n);
    }
    for (s = 3; s + N + 3 <= samples; s += N) {
        const U sum = load<U>(column + s - 3) + load<U>(column + s) + load<U>(column + s + 3);
        const I low = quotient<N, 9, sum_limit<Sample>(9)>(I(sum));
        store(detail + s, I(load_samples<N>(data + s)) - low);
    }
    for (; s < samples - 3; ++s) detail[s] = detail_of(data, column, s, s / 3, n);

    const Channel_Masks<N> m = channel_masks<N>();
    output_pixel(data, detail, next, newest, 0);
    DWORD p = 3;
    for (; p + 3 * N + 2 <= samples; p += 3 * N) {
        for (int k = 0; k < 3; ++k) {
            const DWORD at = p + k * N;
            const Signed* d = detail + at;
            const I here = load<I>(d);
            const I before1 = load<I>(d - 1), after1 = load<I>(d + 1);
            const I* c = m.of[k];
            const I sum = here + choose(c[0], c[1], after1 + load<I>(d + 2), before1 + after1,
                                        load<I>(d - 2) + before1);
            // Truncated toward zero, as the scalar division.
            const I common = quotient<N, 3, sum_limit<Sample>(3)>(sum);
            I v = I(load_samples<N>(data + at)) - here + common;
            // Selections the compilers turn into lane maxima and minima.
            const I zero = {}, top = zero + max_sample<Sample>;
            v = v < zero ? zero : v;
            v = v > top ? top : v;
            std::memcpy(newest + at, next + at, N * sizeof(Sample));
            store_samples<N>(next + at, v);
        }
    }
    for (; p < samples; p += 3) output_pixel(data, detail, next, newest, p);
}

// A lane passes when its high-frequency part keeps its strict sign over the three rows
// and its float product of the channel differences, within 2^-23 of the exact one, exceeds
// the threshold lowered by 2^-20: no candidate is missed, and each lane that passes is
// decided by the exact product.
template <int N>
LANE_INLINE DWORD spike_candidates(const Spike_Rows& r, DWORD first, DWORD last,
                                   const DWORD threshold[3], DWORD* found)
{
    using I = typename Lanes<N>::I;
    using F = typename Lanes<N>::F;
    F lowered[3];
    I bit[3];  // each lane's bit in the group's mask
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < N; ++i) {
            lowered[k][i] = static_cast<float>(threshold[(k * N + i) % 3]) * (1.0f - 0x1p-20f);
            bit[k][i] = Signed(1u << (k * N + i));
        }
    }
    DWORD count = 0;
    DWORD s = first;
    for (; s + 3 * N <= last; s += 3 * N) {
        I passed = {};
        for (int k = 0; k < 3; ++k) {
            const DWORD at = s + k * N;
            const I h0 = load<I>(r.high[0] + at), h1 = load<I>(r.high[1] + at),
                    h2 = load<I>(r.high[2] + at);
            const I same_sign = ((h0 > 0) & (h1 > 0) & (h2 > 0)) | ((h0 < 0) & (h1 < 0) & (h2 < 0));
            const F product = __builtin_convertvector(load<I>(r.diff[0] + at), F) *
                              __builtin_convertvector(load<I>(r.diff[1] + at), F) *
                              __builtin_convertvector(load<I>(r.diff[2] + at), F);
            passed |= same_sign & (product > lowered[k]) & bit[k];
        }
        Signed lanes[N];
        std::memcpy(lanes, &passed, sizeof lanes);
        DWORD mask = 0;
        for (Signed lane : lanes) mask |= DWORD(lane);
        for (; mask; mask &= mask - 1) {
            const DWORD t = s + DWORD(__builtin_ctz(mask));
            if (spike_candidate(r, t, threshold)) found[count++] = t;
        }
    }
    for (; s < last; ++s)
        if (spike_candidate(r, s, threshold)) found[count++] = s;
    return count;
}

// ---- the two sets ----

void analyse_8_lanes(const BYTE* row, Signed* high, DWORD* diff, DWORD n)
{
    analyse<BYTE, 4>(row, high, diff, n);
}
void analyse_16_lanes(const WORD* row, Signed* high, DWORD* diff, DWORD n)
{
    analyse<WORD, 4>(row, high, diff, n);
}
void smooth_8_lanes(const BYTE* previous, const BYTE* data, BYTE* next, BYTE* newest,
                    DWORD* column, Signed* detail, DWORD n)
{
    smooth<BYTE, 4>(previous, data, next, newest, column, detail, n);
}
void smooth_16_lanes(const WORD* previous, const WORD* data, WORD* next, WORD* newest,
                     DWORD* column, Signed* detail, DWORD n)
{
    smooth<WORD, 4>(previous, data, next, newest, column, detail, n);
}
DWORD spike_candidates_lanes(const Spike_Rows& rows, DWORD first, DWORD last,
                             const DWORD threshold[3], DWORD* found)
{
    return spike_candidates<4>(rows, first, last, threshold, found);
}

const Clean_Kernels lanes{{analyse_8_lanes, smooth_8_lanes},
                          {analyse_16_lanes, smooth_16_lanes},
                          spike_candidates_lanes};

#if defined(__x86_64__)
#define AVX2 __attribute__((target("avx2")))

AVX2 void analyse_8_avx2(const BYTE* row, Signed* high, DWORD* diff, DWORD n)
{
    analyse<BYTE, 8>(row, high, diff, n);
}
AVX2 void analyse_16_avx2(const WORD* row, Signed* high, DWORD* diff, DWORD n)
{
    analyse<WORD, 8>(row, high, diff, n);
}
AVX2 void smooth_8_avx2(const BYTE* previous, const BYTE* data, BYTE* next, BYTE* newest,
                        DWORD* column, Signed* detail, DWORD n)
{
    smooth<BYTE, 8>(previous, data, next, newest, column, detail, n);
}
AVX2 void smooth_16_avx2(const WORD* previous, const WORD* data, WORD* next, WORD* newest,
                         DWORD* column, Signed* detail, DWORD n)
{
    smooth<WORD, 8>(previous, data, next, newest, column, detail, n);
}
AVX2 DWORD spike_candidates_avx2(const Spike_Rows& rows, DWORD first, DWORD last,
                                 const DWORD threshold[3], DWORD* found)
{
    return spike_candidates<8>(rows, first, last, threshold, found);
}

const Clean_Kernels avx2{{analyse_8_avx2, smooth_8_avx2},
                         {analyse_16_avx2, smooth_16_avx2},
                         spike_candidates_avx2};
#endif

}  // namespace

const Clean_Kernels& lane_clean_kernels() { return lanes; }

const Clean_Kernels* avx2_clean_kernels()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return &avx2;
#endif
    return nullptr;
}
