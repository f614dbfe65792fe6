// Noise-cleaning filter for interleaved colour rows, fed one row per call over a window of
// three rows. Two stages: spike correction replaces a sample whose high-frequency part
// stands out from its horizontal neighbours and from the other two channels, with the same
// sign in three consecutive rows; smoothing returns the 3 x 3 mean of each channel plus the
// detail the three channels have in common (their mean high-frequency part), which removes
// colour noise but keeps edges. Each call returns the row before the one it was given.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "api/interpreter.h"
#include "pipeline/pipeline.h"
#include "platform/shims.h"

namespace {

using Signed = std::int32_t;

template <typename Sample>
struct Rows {
    DWORD samples = 0;  // 3 per pixel
    Sample* PreviousRow = nullptr;
    Sample* Data = nullptr;
    Sample* Last = nullptr;
    Signed* HighFreq1 = nullptr;
    Signed* HighFreq2 = nullptr;
    Signed* HighFreq3 = nullptr;
    Signed* Diff1 = nullptr;
    Signed* Diff2 = nullptr;
    Signed* Diff3 = nullptr;

    template <typename T>
    static void release(T*& p)
    {
        FreeHeapBlock(Heap_Handle, 0, p);
        p = nullptr;
    }
    template <typename T>
    bool create(T*& p)
    {
        p = static_cast<T*>(AllocHeapBlock(Heap_Handle, 0, samples * sizeof(T)));
        return p != nullptr;
    }

    bool ready() const { return PreviousRow != nullptr; }

    void free_all()
    {
        release(PreviousRow);
        release(Data);
        release(Last);
        release(HighFreq1);
        release(HighFreq2);
        release(HighFreq3);
        release(Diff1);
        release(Diff2);
        release(Diff3);
        samples = 0;
    }

    bool create_all(DWORD pixels)
    {
        free_all();
        samples = 3 * pixels;
        // PreviousRow last: ready() means every row exists.
        if (create(Data) && create(Last) && create(HighFreq1) && create(HighFreq2) &&
            create(HighFreq3) && create(Diff1) && create(Diff2) && create(Diff3) &&
            create(PreviousRow))
            return true;
        free_all();
        return false;
    }
};

Rows<BYTE> rows_8;
Rows<WORD> rows_16;

template <typename Sample>
void copy_row(Sample* to, const Sample* from, DWORD samples)
{
    CopyBytes(to, from, samples * sizeof(Sample));
}

// High-frequency part of one row: each sample less the horizontal mean of its pixel and
// the two beside it (the edge pixels take their 2-pixel pair). Then the products of the
// channel differences, large where one channel departs from both others; `shift` brings
// 16-bit differences to the 8-bit scale.
template <typename Sample, int shift>
void analyse_row(const Sample* __restrict row, Signed* __restrict high, Signed* __restrict diff,
                 DWORD n)
{
    const DWORD samples = 3 * n;
    for (DWORD c = 0; c < 3; ++c) {
        high[c] = Signed{row[c]} - Signed((DWORD{row[c]} + row[3 + c]) >> 1);
        const DWORD e = samples - 3 + c;
        high[e] = Signed{row[e]} - Signed((DWORD{row[e - 3]} + row[e]) >> 1);
    }
    for (DWORD s = 3; s < samples - 3; ++s)
        high[s] = Signed{row[s]} - Signed((DWORD{row[s - 3]} + row[s] + row[s + 3]) / 3);
    for (DWORD s = 0; s < samples; s += 3) {
        const Signed rg = std::abs(high[s] - high[s + 1]) >> shift;
        const Signed rb = std::abs(high[s] - high[s + 2]) >> shift;
        const Signed gb = std::abs(high[s + 1] - high[s + 2]) >> shift;
        diff[s] = rg * rb;
        diff[s + 1] = rg * gb;
        diff[s + 2] = rb * gb;
    }
}

struct Spike_Params {
    DWORD threshold[3];
    double scale;
    double scale2;
};

template <typename Sample>
void correct_spikes(const Rows<Sample>& r, Sample* y, DWORD n, const Spike_Params& k)
{
    if (n < 10) return;
    for (DWORD p = 4; p <= n - 6; ++p) {
        for (DWORD c = 0; c < 3; ++c) {
            const DWORD s = 3 * p + c;
            // The three rows' product: exact in 64 bits, so the comparison is the one a
            // floating-point product gives.
            const std::uint64_t product = std::uint64_t(DWORD(r.Diff1[s])) * DWORD(r.Diff2[s]) *
                                          DWORD(r.Diff3[s]);
            if (!(product > k.threshold[c])) continue;
            const Signed h = r.HighFreq2[s];
            const double limit = std::fabs(h / k.scale);
            bool isolated = true;
            for (int d : {-4, -2, 2, 4}) {
                const Signed neighbour = r.HighFreq2[static_cast<DWORD>(Signed(s) + 3 * d)];
                if (!(std::abs(neighbour) < limit)) {
                    isolated = false;
                    break;
                }
            }
            if (!isolated) continue;
            bool alone = true;
            for (DWORD other = 0; other < 3; ++other) {
                if (other == c) continue;
                if (!(std::fabs(r.HighFreq2[3 * p + other] / k.scale2) < std::abs(h))) {
                    alone = false;
                    break;
                }
            }
            if (!alone) continue;
            const Signed before = r.HighFreq1[s], after = r.HighFreq3[s];
            if (!((before > 0 && h > 0 && after > 0) || (before < 0 && h < 0 && after < 0)))
                continue;
            const Signed m = (Signed{y[s - 3]} + y[s + 3]) >> 1;
            const Signed d = std::abs(Signed{y[s]} - m);
            const Signed m2 = (Signed{y[s]} + y[s + 6]) >> 1;
            const Signed d2 = std::abs(Signed{y[s + 3]} - m2);
            if (d > d2) y[s] = static_cast<Sample>(m);
        }
    }
}

template <typename Sample, int diff_shift>
BOOL clean_row(Rows<Sample>& r, Sample* next, DWORD n, const Spike_Params& k, DWORD row,
               DWORD height, Signed max_value)
{
    if (row == 0) {
        r.free_all();
        if (n < IMAGE_CLEAN_MIN_PIXELS || n > IMAGE_CLEAN_MAX_PIXELS) return 0;
        if (!r.create_all(n)) {
            Interpreter_Error = iecNotAllocateMemory;
            return 0;
        }
    }
    if (n < IMAGE_CLEAN_MIN_PIXELS || n > IMAGE_CLEAN_MAX_PIXELS || !r.ready() ||
        r.samples != 3 * n)
        return 0;
    const DWORD samples = 3 * n;
    if (row == height - 1) copy_row(r.Last, next, samples);
    if (row == height) {
        copy_row(next, r.Last, samples);
        r.free_all();
        return 1;
    }
    if (row == 0) copy_row(r.PreviousRow, next, samples);
    if (row == 1) copy_row(r.Data, next, samples);

    analyse_row<Sample, diff_shift>(next, r.HighFreq3, r.Diff3, n);
    if (row == 0) copy_row(r.HighFreq1, r.HighFreq3, samples);
    if (row == 1) copy_row(r.HighFreq2, r.HighFreq3, samples);
    if (row == 0) {
        copy_row(r.Diff1, r.Diff3, samples);
        return 1;
    }
    if (row == 1) {
        copy_row(r.Diff2, r.Diff3, samples);
        copy_row(next, r.PreviousRow, samples);
        return 1;
    }

    if (row == 2) {
        correct_spikes(r, r.PreviousRow, n, k);
        correct_spikes(r, r.Data, n, k);
    }
    correct_spikes(r, next, n, k);

    // Smoothing of the middle row: the 3 x 3 mean of each channel (the edge pixels take
    // their 2-pixel column pair) plus the mean over the channels of the row's detail. The
    // oldest high-frequency row is done with and holds the column sums.
    DWORD* column = reinterpret_cast<DWORD*>(r.HighFreq1);
    for (DWORD s = 0; s < samples; ++s) column[s] = DWORD{r.PreviousRow[s]} + r.Data[s] + next[s];
    // Column sums are not negative: unsigned division truncates as the filter wants.
    auto mean = [&](DWORD p, DWORD c) {
        const DWORD s = 3 * p + c;
        if (p == 0) return Signed((column[c] + column[3 + c]) / 6);
        if (p == n - 1) return Signed((column[s - 3] + column[s]) / 6);
        return Signed((column[s - 3] + column[s] + column[s + 3]) / 9);
    };
    // The oldest row's buffer takes the newest row, which the output then replaces.
    Sample* newest = r.PreviousRow;
    auto smooth = [&](DWORD p, Signed r0, Signed g0, Signed b0) {
        const DWORD s = 3 * p;
        const Signed common = (Signed{r.Data[s]} - r0 + Signed{r.Data[s + 1]} - g0 +
                               Signed{r.Data[s + 2]} - b0) / 3;
        const Signed low[3] = {r0, g0, b0};
        for (DWORD c = 0; c < 3; ++c) {
            newest[s + c] = next[s + c];
            Signed v = low[c] + common;
            if (v < 0) v = 0;
            if (v > max_value) v = max_value;
            next[s + c] = static_cast<Sample>(v);
        }
    };
    for (DWORD p = 0; p < n; ++p) smooth(p, mean(p, 0), mean(p, 1), mean(p, 2));

    // Advance the window by rotating the rows instead of copying them.
    Signed* oldest_high = r.HighFreq1;
    r.HighFreq1 = r.HighFreq2;
    r.HighFreq2 = r.HighFreq3;
    r.HighFreq3 = oldest_high;
    Signed* oldest_diff = r.Diff1;
    r.Diff1 = r.Diff2;
    r.Diff2 = r.Diff3;
    r.Diff3 = oldest_diff;
    r.PreviousRow = r.Data;
    r.Data = newest;
    return 1;
}

bool valid_parameters(BYTE Noise, BYTE K2, BYTE K4) { return Noise == 1 && K2 != 0 && K4 != 0; }

}  // namespace

void Image_Clean_Free()
{
    rows_8.free_all();
    rows_16.free_all();
}

BOOL Scanner::Image_Clean(LPBYTE NextRow, DWORD array_length, DWORD Red_threshold,
                          DWORD Green_threshold, DWORD Blue_threshold, DWORD Row, DWORD Height,
                          BYTE Noise, BYTE K1, BYTE K2, BYTE K3, BYTE K4)
{
    if (!valid_parameters(Noise, K2, K4)) return 0;
    const Spike_Params k{{Red_threshold, Green_threshold, Blue_threshold},
                         static_cast<double>(K1) / K2, static_cast<double>(K3) / K4};
    return clean_row<BYTE, 0>(rows_8, NextRow, array_length, k, Row, Height, 255);
}

BOOL Scanner::Image_Clean_16(LPWORD NextRow, DWORD array_length, DWORD Red_threshold,
                             DWORD Green_threshold, DWORD Blue_threshold, DWORD Row,
                             DWORD Height, BYTE Noise, BYTE K1, BYTE K2, BYTE K3, BYTE K4)
{
    if (!valid_parameters(Noise, K2, K4)) return 0;
    const Spike_Params k{{Red_threshold, Green_threshold, Blue_threshold},
                         static_cast<double>(K1) / K2, static_cast<double>(K3) / K4};
    // The channel differences are taken at 8-bit scale so that the thresholds apply as is.
    return clean_row<WORD, 8>(rows_16, NextRow, array_length, k, Row, Height, 65535);
}
