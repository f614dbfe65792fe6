// Four floats at a time for the per-sample loops of line production. Every operation is
// the scalar one lane by lane (the same single-precision rounding, truncating conversions),
// so a loop gives the same bytes whether it runs here or on scalars; the compiler's own
// vectorisation of these loops spends several instructions on each min, max and 16-bit
// store. SSE2 is part of every x86-64; elsewhere the lanes are a plain array.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::emu::lanes {

// The scalar clip, for the lanes left over at the end of a loop.
inline float clip(float x, float lo, float hi)
{
    const float y = x > lo ? x : lo;
    return y < hi ? y : hi;
}

#if defined(__SSE2__)

struct F4 {
    __m128 v;
};
struct I4 {
    __m128i v;
};

inline F4 load(const float* p) { return {_mm_loadu_ps(p)}; }
inline void store(float* p, F4 a) { _mm_storeu_ps(p, a.v); }
inline F4 splat(float x) { return {_mm_set1_ps(x)}; }
inline F4 operator+(F4 a, F4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline F4 operator-(F4 a, F4 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline F4 operator*(F4 a, F4 b) { return {_mm_mul_ps(a.v, b.v)}; }
// x clipped to [lo, hi], as std::clamp does for numbers; NaN gives lo. (maxps(x, lo) is
// x > lo ? x : lo, minps(y, hi) is y < hi ? y : hi.)
inline F4 clip(F4 x, F4 lo, F4 hi) { return {_mm_min_ps(_mm_max_ps(x.v, lo.v), hi.v)}; }
// static_cast<std::int32_t> of each lane.
inline I4 truncate(F4 a) { return {_mm_cvttps_epi32(a.v)}; }
inline I4 operator>>(I4 a, int bits) { return {_mm_srai_epi32(a.v, bits)}; }
inline void store(std::int32_t* p, I4 a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a.v); }
// The low 16 bits of eight lanes (static_cast<std::uint16_t>): sign-extended from bit 15
// the signed saturating pack keeps them as they are.
inline void store_low16(std::uint16_t* p, I4 a, I4 b)
{
    const __m128i lo = _mm_srai_epi32(_mm_slli_epi32(a.v, 16), 16), hi = _mm_srai_epi32(_mm_slli_epi32(b.v, 16), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(lo, hi));
}
// Four 16-bit samples as floats.
inline F4 load_u16(const std::uint16_t* p)
{
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return {_mm_cvtepi32_ps(_mm_unpacklo_epi16(x, _mm_setzero_si128()))};
}

// The high bytes of 16 samples.
inline void store_high8(std::uint8_t* p, const std::uint16_t* v)
{
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v)), b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
}
// Lanes 0, 2 of a and of b, and lanes 1, 3 of a and of b.
inline void deinterleave2(F4 a, F4 b, F4& even, F4& odd)
{
    even.v = _mm_shuffle_ps(a.v, b.v, _MM_SHUFFLE(2, 0, 2, 0));
    odd.v = _mm_shuffle_ps(a.v, b.v, _MM_SHUFFLE(3, 1, 3, 1));
}
// Rows a, b, c, d of a 4 x 4 block become its columns.
inline void transpose4(F4& a, F4& b, F4& c, F4& d) { _MM_TRANSPOSE4_PS(a.v, b.v, c.v, d.v); }
// Two doubles, for the ground truth: x clipped to [0, 65535] (NaN gives 0), rounded half
// away from zero as std::lround does, into two 32-bit integers.
inline void round_to_16(const double* x, std::uint32_t* out)
{
    const __m128d y = _mm_min_pd(_mm_max_pd(_mm_loadu_pd(x), _mm_setzero_pd()), _mm_set1_pd(65535.0));
    const __m128i whole = _mm_cvttpd_epi32(y);
    const __m128d up = _mm_cmpge_pd(_mm_sub_pd(y, _mm_cvtepi32_pd(whole)), _mm_set1_pd(0.5));  // exact below 2^16
    const __m128i step = _mm_shuffle_epi32(_mm_castpd_si128(up), _MM_SHUFFLE(3, 1, 2, 0));    // all ones: -1
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_sub_epi32(whole, step));
}
// Three planes' lanes (a0..a3, b0..b3, c0..c3) interleaved: a0 b0 c0 a1 | b1 c1 a2 b2 | c2 a3 b3 c3.
inline void interleave3(F4 a, F4 b, F4 c, F4& o0, F4& o1, F4& o2)
{
    const __m128 ab_lo = _mm_unpacklo_ps(a.v, b.v), ab_hi = _mm_unpackhi_ps(a.v, b.v);  // a0 b0 a1 b1, a2 b2 a3 b3
    o0.v = _mm_shuffle_ps(ab_lo, _mm_shuffle_ps(c.v, a.v, _MM_SHUFFLE(1, 1, 0, 0)), _MM_SHUFFLE(2, 0, 1, 0));
    o1.v = _mm_shuffle_ps(_mm_shuffle_ps(b.v, c.v, _MM_SHUFFLE(1, 1, 1, 1)), ab_hi, _MM_SHUFFLE(1, 0, 2, 0));
    o2.v = _mm_shuffle_ps(_mm_shuffle_ps(c.v, a.v, _MM_SHUFFLE(3, 3, 2, 2)), _mm_shuffle_ps(b.v, c.v, _MM_SHUFFLE(3, 3, 3, 3)),
                          _MM_SHUFFLE(2, 0, 2, 0));
}

#else

struct F4 {
    float v[4];
};
struct I4 {
    std::int32_t v[4];
};

inline F4 load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
inline void store(float* p, F4 a) { for (int i = 0; i < 4; ++i) p[i] = a.v[i]; }
inline F4 splat(float x) { return {{x, x, x, x}}; }
inline F4 operator+(F4 a, F4 b) { for (int i = 0; i < 4; ++i) a.v[i] += b.v[i]; return a; }
inline F4 operator-(F4 a, F4 b) { for (int i = 0; i < 4; ++i) a.v[i] -= b.v[i]; return a; }
inline F4 operator*(F4 a, F4 b) { for (int i = 0; i < 4; ++i) a.v[i] *= b.v[i]; return a; }
inline F4 clip(F4 x, F4 lo, F4 hi)
{
    for (int i = 0; i < 4; ++i) {
        float y = x.v[i] > lo.v[i] ? x.v[i] : lo.v[i];
        x.v[i] = y < hi.v[i] ? y : hi.v[i];
    }
    return x;
}
inline I4 truncate(F4 a) { return {{static_cast<std::int32_t>(a.v[0]), static_cast<std::int32_t>(a.v[1]), static_cast<std::int32_t>(a.v[2]), static_cast<std::int32_t>(a.v[3])}}; }
inline I4 operator>>(I4 a, int bits) { for (int i = 0; i < 4; ++i) a.v[i] >>= bits; return a; }
inline void store(std::int32_t* p, I4 a) { for (int i = 0; i < 4; ++i) p[i] = a.v[i]; }
inline void store_low16(std::uint16_t* p, I4 a, I4 b)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint16_t>(a.v[i]), p[4 + i] = static_cast<std::uint16_t>(b.v[i]);
}
inline F4 load_u16(const std::uint16_t* p) { return {{float(p[0]), float(p[1]), float(p[2]), float(p[3])}}; }
inline void store_high8(std::uint8_t* p, const std::uint16_t* v)
{
    for (int i = 0; i < 16; ++i) p[i] = static_cast<std::uint8_t>(v[i] >> 8);
}
inline void deinterleave2(F4 a, F4 b, F4& even, F4& odd)
{
    even = {{a.v[0], a.v[2], b.v[0], b.v[2]}}, odd = {{a.v[1], a.v[3], b.v[1], b.v[3]}};
}
inline void round_to_16(const double* x, std::uint32_t* out)
{
    for (int i = 0; i < 2; ++i) {
        double y = x[i] > 0 ? x[i] : 0;
        y = y < 65535 ? y : 65535;
        const auto whole = static_cast<std::uint32_t>(y);
        out[i] = whole + (y - whole >= 0.5 ? 1 : 0);
    }
}
inline void transpose4(F4& a, F4& b, F4& c, F4& d)
{
    F4 r[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i) a.v[i] = r[i].v[0], b.v[i] = r[i].v[1], c.v[i] = r[i].v[2], d.v[i] = r[i].v[3];
}
inline void interleave3(F4 a, F4 b, F4 c, F4& o0, F4& o1, F4& o2)
{
    float all[12];
    for (int i = 0; i < 4; ++i) all[3 * i] = a.v[i], all[3 * i + 1] = b.v[i], all[3 * i + 2] = c.v[i];
    o0 = load(all), o1 = load(all + 4), o2 = load(all + 8);
}

#endif

}  // namespace quorvel::emu::lanes
