// A block is 48 bytes, three 16-byte vectors: 16 pixels at 8 bits, 8 at 16. Taking one
// channel out picks every third sample from the first two vectors and then from the third.
// Putting three lines together picks each byte's line by a mask.

#include "pipeline/channel_lanes.h"

#include <cstring>
#include <utility>

namespace {

template <DWORD S>
void extract_scalar(const BYTE* line, BYTE* plane, DWORD pixels, DWORD channel)
{
    for (DWORD i = 0; i < pixels; ++i)
        for (DWORD b = 0; b < S; ++b) plane[S * i + b] = line[S * (3 * i + channel) + b];
}

template <DWORD S>
void interleave_scalar(const BYTE* oldest, const BYTE* middle, const BYTE* newest, BYTE* out,
                       DWORD pixels, DWORD first)
{
    const DWORD last = 2 - first;
    for (DWORD i = 0; i < pixels; ++i) {
        for (DWORD b = 0; b < S; ++b) {
            const BYTE o = oldest[S * 3 * i + b], m = middle[S * (3 * i + 1) + b],
                       n = newest[S * (3 * i + 2) + b];
            out[S * (3 * i + first) + b] = o;
            out[S * (3 * i + 1) + b] = m;
            out[S * (3 * i + last) + b] = n;
        }
    }
}

void merge_gray_scalar(const BYTE* line, BYTE* gray, DWORD pixels)
{
    for (DWORD i = 0; i < pixels; ++i) {
        const BYTE* p = line + 3 * i;
        gray[i] = static_cast<BYTE>((DWORD{p[0]} + 3 * DWORD{p[1]} + p[2]) / 5);
    }
}

void threshold_bits_scalar(const BYTE* line, BYTE* bits, DWORD pixels, BYTE threshold)
{
    for (DWORD i = 0; i < pixels / 8; ++i) {
        const BYTE* g = line + 8 * i;
        BYTE byte = 0;
        for (DWORD j = 0; j < 8; ++j)
            if (g[j] >= threshold) byte |= static_cast<BYTE>(0x80 >> j);
        bits[i] = byte;
    }
}

const Channel_Kernels scalar{{extract_scalar<1>, interleave_scalar<1>},
                             {extract_scalar<2>, interleave_scalar<2>},
                             merge_gray_scalar, threshold_bits_scalar};

#if defined(__x86_64__)

typedef BYTE Bytes16 __attribute__((vector_size(16)));

#define AVX2 __attribute__((target("avx2")))
#define LANE_INLINE [[gnu::always_inline]] inline

template <typename T>
LANE_INLINE Bytes16 load16(const T* p)
{
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Where byte j of channel C's samples lies in the 48 bytes (S bytes a sample): the first two
// vectors (0 .. 31) in the first step, the third in the second.
template <DWORD S, DWORD C>
constexpr int channel_byte(int j)
{
    return int(S) * (3 * (j / int(S)) + int(C)) + j % int(S);
}
template <DWORD S, DWORD C>
constexpr int from_first_two(int j)
{
    return channel_byte<S, C>(j) < 32 ? channel_byte<S, C>(j) : 0;
}
template <DWORD S, DWORD C>
constexpr int from_third(int j)
{
    return channel_byte<S, C>(j) < 32 ? j : 16 + channel_byte<S, C>(j) - 32;
}

template <DWORD S, DWORD C, std::size_t... J>
LANE_INLINE Bytes16 pick_channel(const Bytes16& v0, const Bytes16& v1, const Bytes16& v2,
                                 std::index_sequence<J...>)
{
    const Bytes16 t = __builtin_shufflevector(v0, v1, from_first_two<S, C>(int(J))...);
    return __builtin_shufflevector(t, v2, from_third<S, C>(int(J))...);
}

template <DWORD S, DWORD C>
LANE_INLINE void extract_lanes(const BYTE* line, BYTE* plane, DWORD pixels)
{
    constexpr DWORD block = 16 / S;  // pixels
    DWORD i = 0;
    for (; i + block <= pixels; i += block) {
        const BYTE* p = line + 3 * S * i;
        const Bytes16 v = pick_channel<S, C>(load16(p), load16(p + 16), load16(p + 32),
                                             std::make_index_sequence<16>{});
        std::memcpy(plane + S * i, &v, sizeof v);
    }
    extract_scalar<S>(line + 3 * S * i, plane + S * i, pixels - i, C);
}

template <DWORD S>
AVX2 void extract_avx2(const BYTE* line, BYTE* plane, DWORD pixels, DWORD channel)
{
    if (channel == 0)
        extract_lanes<S, 0>(line, plane, pixels);
    else if (channel == 1)
        extract_lanes<S, 1>(line, plane, pixels);
    else
        extract_lanes<S, 2>(line, plane, pixels);
}

typedef BYTE Bytes32 __attribute__((vector_size(32)));

// Which bytes of a 96-byte block (32 pixels at 8 bits, 16 at 16) belong to channel C.
template <DWORD S, DWORD C>
struct Channel_Mask {
    BYTE bytes[96];
    constexpr Channel_Mask() : bytes()
    {
        for (DWORD p = 0; p < 96; ++p) bytes[p] = p / S % 3 == C ? 0xFF : 0x00;
    }
};

template <DWORD S, DWORD C>
constexpr Channel_Mask<S, C> channel_mask{};

// Every byte is taken from its channel's line by a mask. In the flatbed's order each sample
// stays where it is; in the feeder's, channel 0 of `oldest` moves two samples on and
// channel 2 of `newest` two samples back, read at those distances. The feeder's first
// pixel and the last block that would read past the lines take the loop.
template <DWORD S, DWORD FIRST>
AVX2 void blend_lanes(const BYTE* oldest, const BYTE* middle, const BYTE* newest, BYTE* out,
                      DWORD pixels)
{
    constexpr DWORD block = 96 / (3 * S);  // pixels
    constexpr DWORD shift = FIRST == 0 ? 0 : 2 * S;
    Bytes32 m0[3], m1[3];
    for (int k = 0; k < 3; ++k) {
        std::memcpy(&m0[k], channel_mask<S, 0>.bytes + 32 * k, 32);
        std::memcpy(&m1[k], channel_mask<S, 1>.bytes + 32 * k, 32);
    }
    DWORD i = FIRST == 0 ? 0 : (pixels < 1 ? pixels : 1);
    interleave_scalar<S>(oldest, middle, newest, out, i, FIRST);
    for (; 3 * S * (i + block) + shift <= 3 * S * pixels; i += block) {
        const DWORD at = 3 * S * i;
        for (int k = 0; k < 3; ++k) {
            Bytes32 o, m, n;
            std::memcpy(&o, oldest + at + 32 * k - shift, 32);
            std::memcpy(&m, middle + at + 32 * k, 32);
            std::memcpy(&n, newest + at + 32 * k + shift, 32);
            const Bytes32 m2 = ~(m0[k] | m1[k]);
            const Bytes32 v = FIRST == 0 ? (o & m0[k]) | (m & m1[k]) | (n & m2)
                                         : (n & m0[k]) | (m & m1[k]) | (o & m2);
            std::memcpy(out + at + 32 * k, &v, 32);
        }
    }
    const DWORD at = 3 * S * i;
    interleave_scalar<S>(oldest + at, middle + at, newest + at, out + at, pixels - i, FIRST);
}

template <DWORD S>
AVX2 void interleave_avx2(const BYTE* oldest, const BYTE* middle, const BYTE* newest, BYTE* out,
                          DWORD pixels, DWORD first)
{
    if (first == 0)
        blend_lanes<S, 0>(oldest, middle, newest, out, pixels);
    else
        blend_lanes<S, 2>(oldest, middle, newest, out, pixels);
}

typedef WORD Words16 __attribute__((vector_size(32)));

// (R + 3 G + B) / 5 of sixteen pixels in 16-bit lanes: the division is the high half of a
// multiply by 13108 / 65536, exact for sums up to 1275 (R, G, B at most 255).
AVX2 void merge_gray_avx2(const BYTE* line, BYTE* gray, DWORD pixels)
{
    typedef short Shorts16 __attribute__((vector_size(32)));
    constexpr auto J = std::make_index_sequence<16>{};
    const Shorts16 fifth = Shorts16{} + 13108;
    DWORD i = 0;
    for (; i + 16 <= pixels; i += 16) {
        const BYTE* p = line + 3 * i;
        const Bytes16 v0 = load16(p), v1 = load16(p + 16), v2 = load16(p + 32);
        const Words16 r = __builtin_convertvector(pick_channel<1, 0>(v0, v1, v2, J), Words16);
        const Words16 g = __builtin_convertvector(pick_channel<1, 1>(v0, v1, v2, J), Words16);
        const Words16 b = __builtin_convertvector(pick_channel<1, 2>(v0, v1, v2, J), Words16);
        const Words16 sum = r + 3 * g + b;
        const Words16 q = Words16(__builtin_ia32_pmulhuw256(Shorts16(sum), fifth));
        const Bytes16 out = __builtin_convertvector(q, Bytes16);
        std::memcpy(gray + i, &out, sizeof out);
    }
    merge_gray_scalar(line + 3 * i, gray + i, pixels - i);
}

// 32 pixels at a time: each group of eight compared, turned end for end so that the mask of
// the sign bits puts its first pixel in the high bit, four bytes of bits.
AVX2 void threshold_bits_avx2(const BYTE* line, BYTE* bits, DWORD pixels, BYTE threshold)
{
    typedef char Chars32 __attribute__((vector_size(32)));
    const Bytes32 limit = Bytes32{} + threshold;
    DWORD i = 0;
    for (; i + 32 <= pixels; i += 32) {
        Bytes32 v;
        std::memcpy(&v, line + i, sizeof v);
        const Chars32 set = Chars32(v >= limit);
        const Chars32 reversed = __builtin_shufflevector(
            set, set, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 23, 22, 21, 20, 19,
            18, 17, 16, 31, 30, 29, 28, 27, 26, 25, 24);
        const int mask = __builtin_ia32_pmovmskb256(reversed);
        std::memcpy(bits + i / 8, &mask, 4);
    }
    threshold_bits_scalar(line + i, bits + i / 8, pixels - i, threshold);
}

const Channel_Kernels avx2{{extract_avx2<1>, interleave_avx2<1>},
                           {extract_avx2<2>, interleave_avx2<2>},
                           merge_gray_avx2, threshold_bits_avx2};

#endif

}  // namespace

const Channel_Kernels& scalar_channel_kernels() { return scalar; }

const Channel_Kernels* avx2_channel_kernels()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return &avx2;
#endif
    return nullptr;
}

const Channel_Kernels& channel_kernels()
{
    static const Channel_Kernels& chosen =
        avx2_channel_kernels() ? *avx2_channel_kernels() : scalar_channel_kernels();
    return chosen;
}
