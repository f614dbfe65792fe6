// A block of 16 pixels is 48 bytes, three 16-byte vectors. Taking one channel out picks
// every third byte from the first two vectors and then from the third; putting three
// channels together picks from the two rings' vectors and then from the newest line's.
#include "pipeline/channel_lanes.h"

#include <cstring>
#include <utility>

namespace {

void extract_scalar(const BYTE* line, BYTE* plane, DWORD pixels, DWORD channel)
{
    for (DWORD i = 0; i < pixels; ++i) plane[i] = line[3 * i + channel];
}

void interleave_scalar(const BYTE* oldest, const BYTE* middle, const BYTE* newest, BYTE* out,
                       DWORD pixels, DWORD first)
{
    const DWORD last = 2 - first;
    for (DWORD i = 0; i < pixels; ++i) {
        const BYTE n = newest[3 * i + 2];
        out[3 * i + first] = oldest[i];
        out[3 * i + 1] = middle[i];
        out[3 * i + last] = n;
    }
}

const Channel_Kernels scalar{extract_scalar, interleave_scalar};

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

// Where byte j of channel C's 16 samples lies in the 48 bytes: the first two vectors
// (0 .. 31) in the first step, the third in the second.
template <DWORD C>
constexpr int from_first_two(int j)
{
    return 3 * j + int(C) < 32 ? 3 * j + int(C) : 0;
}
template <DWORD C>
constexpr int from_third(int j)
{
    return 3 * j + int(C) < 32 ? j : 16 + 3 * j + int(C) - 32;
}

template <DWORD C, std::size_t... J>
LANE_INLINE Bytes16 pick_channel(const Bytes16& v0, const Bytes16& v1, const Bytes16& v2,
                                 std::index_sequence<J...>)
{
    const Bytes16 t = __builtin_shufflevector(v0, v1, from_first_two<C>(int(J))...);
    return __builtin_shufflevector(t, v2, from_third<C>(int(J))...);
}

template <DWORD C>
LANE_INLINE void extract_lanes(const BYTE* line, BYTE* plane, DWORD pixels)
{
    DWORD i = 0;
    for (; i + 16 <= pixels; i += 16) {
        const BYTE* p = line + 3 * i;
        const Bytes16 v = pick_channel<C>(load16(p), load16(p + 16), load16(p + 32),
                                          std::make_index_sequence<16>{});
        std::memcpy(plane + i, &v, sizeof v);
    }
    for (; i < pixels; ++i) plane[i] = line[3 * i + C];
}

AVX2 void extract_avx2(const BYTE* line, BYTE* plane, DWORD pixels, DWORD channel)
{
    if (channel == 0)
        extract_lanes<0>(line, plane, pixels);
    else if (channel == 1)
        extract_lanes<1>(line, plane, pixels);
    else
        extract_lanes<2>(line, plane, pixels);
}

// Byte p of output vector K is channel (16 K + p) % 3 of the block's pixel (16 K + p) / 3:
// the rings give that pixel's sample, the newest line the byte at the same place (flatbed:
// its channel 2 stays where it is) or two places on (feeder: its channel 2 goes to the
// front of the pixel).
template <DWORD K, DWORD FIRST>
constexpr int from_rings(int p)
{
    const int at = 16 * int(K) + p, q = at % 3, pixel = at / 3;
    if (q == int(FIRST)) return pixel;
    if (q == 1) return 16 + pixel;
    return 0;
}
template <DWORD K, DWORD FIRST>
constexpr int from_newest(int p)
{
    const int q = (16 * int(K) + p) % 3;
    return q == int(2 - FIRST) ? 16 + p : p;
}

template <DWORD K, DWORD FIRST, std::size_t... J>
LANE_INLINE Bytes16 pick_pixels(const Bytes16& oldest, const Bytes16& middle,
                                const Bytes16& newest, std::index_sequence<J...>)
{
    const Bytes16 t = __builtin_shufflevector(oldest, middle, from_rings<K, FIRST>(int(J))...);
    return __builtin_shufflevector(t, newest, from_newest<K, FIRST>(int(J))...);
}

template <DWORD FIRST>
LANE_INLINE void interleave_lanes(const BYTE* oldest, const BYTE* middle, const BYTE* newest,
                                  BYTE* out, DWORD pixels)
{
    // The feeder's newest samples lie two bytes on: the block reads two bytes past itself.
    constexpr DWORD ahead = FIRST == 0 ? 0 : 2;
    constexpr auto J = std::make_index_sequence<16>{};
    DWORD i = 0;
    for (; i + 16 <= pixels && 3 * (i + 16) + ahead <= 3 * pixels; i += 16) {
        const Bytes16 o = load16(oldest + i), m = load16(middle + i);
        const BYTE* n = newest + 3 * i + ahead;
        BYTE* to = out + 3 * i;
        const Bytes16 v0 = pick_pixels<0, FIRST>(o, m, load16(n), J);
        const Bytes16 v1 = pick_pixels<1, FIRST>(o, m, load16(n + 16), J);
        const Bytes16 v2 = pick_pixels<2, FIRST>(o, m, load16(n + 32), J);
        std::memcpy(to, &v0, 16);
        std::memcpy(to + 16, &v1, 16);
        std::memcpy(to + 32, &v2, 16);
    }
    interleave_scalar(oldest + i, middle + i, newest + 3 * i, out + 3 * i, pixels - i, FIRST);
}

AVX2 void interleave_avx2(const BYTE* oldest, const BYTE* middle, const BYTE* newest, BYTE* out,
                          DWORD pixels, DWORD first)
{
    if (first == 0)
        interleave_lanes<0>(oldest, middle, newest, out, pixels);
    else
        interleave_lanes<2>(oldest, middle, newest, out, pixels);
}

const Channel_Kernels avx2{extract_avx2, interleave_avx2};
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
