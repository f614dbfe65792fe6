// The scalar loops of the noise filter, the reference every lane set is tested against,
// and the choice of the set the processor runs.
#include "pipeline/image_clean_kernels.h"

#include <cmath>

namespace {

template <typename Sample>
void analyse(const Sample* row, Signed* high, DWORD* diff, DWORD n)
{
    const DWORD samples = 3 * n;
    for (DWORD c = 0; c < 3; ++c) {
        high[c] = edge_high(row, c, 3 + c);
        high[samples - 3 + c] = edge_high(row, samples - 3 + c, samples - 6 + c);
    }
    for (DWORD s = 3; s < samples - 3; ++s) high[s] = inner_high(row, s);
    for (DWORD s = 0; s < samples; s += 3) diff_pixel<Sample>(high, diff, s);
}

template <typename Sample>
void smooth(const Sample* previous, const Sample* data, Sample* next, Sample* newest,
            DWORD* column, Signed* detail, DWORD n)
{
    const DWORD samples = 3 * n;
    for (DWORD s = 0; s < samples; ++s) column[s] = DWORD{previous[s]} + data[s] + next[s];
    for (DWORD s = 0; s < samples; ++s) detail[s] = detail_of(data, column, s, s / 3, n);
    for (DWORD s = 0; s < samples; s += 3) output_pixel(data, detail, next, newest, s);
}

DWORD spike_candidates(const Spike_Rows& rows, DWORD first, DWORD last,
                       const DWORD threshold[3], DWORD* found)
{
    DWORD count = 0;
    for (DWORD s = first; s < last; ++s)
        if (spike_candidate(rows, s, threshold)) found[count++] = s;
    return count;
}

const Clean_Kernels scalar{{analyse<BYTE>, smooth<BYTE>}, {analyse<WORD>, smooth<WORD>},
                           spike_candidates};

}  // namespace

// Every bound lies below this one, which also stands for an infinite quotient (K1 or K3 0).
constexpr double BEYOND = 4294967295.0;

DWORD small_below(DWORD a, double scale)
{
    // An integer lies below x exactly when it lies below ceil(x); nothing lies below NaN
    // (0 / 0).
    const double x = a / scale;
    if (x != x) return 0;
    return x >= BEYOND ? 0xFFFFFFFF : static_cast<DWORD>(std::ceil(x));
}

DWORD larger_from(DWORD a, double scale2)
{
    // x lies below an integer exactly when floor(x) + 1 does not exceed it.
    const double x = a / scale2;
    if (x != x || x >= BEYOND) return 0xFFFFFFFF;
    return static_cast<DWORD>(std::floor(x)) + 1;
}

const Clean_Kernels& scalar_clean_kernels() { return scalar; }

const Clean_Kernels& clean_kernels()
{
    static const Clean_Kernels& chosen =
        avx2_clean_kernels() ? *avx2_clean_kernels() : lane_clean_kernels();
    return chosen;
}
