// Noise-cleaning filter for interleaved colour rows, fed one row per call over a window of
// three rows. Two stages: spike correction replaces a sample whose high-frequency part
// stands out from its horizontal neighbours and from the other two channels, with the same
// sign in three consecutive rows; smoothing returns the 3 x 3 mean of each channel plus the
// detail the three channels have in common (their mean high-frequency part), which removes
// colour noise but keeps edges. Each call returns the row before the one it was given.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "pipeline/image_clean_kernels.h"
#include "pipeline/pipeline.h"
#include "platform/shims.h"
#include "process_state.h"
#include "scanner.h"

namespace {

template <typename Sample>
struct Rows {
    // High-frequency values lie within +-(levels - 1).
    static constexpr DWORD levels = sizeof(Sample) == 1 ? 256 : 65536;

    DWORD samples = 0;  // 3 per pixel
    Sample* PreviousRow = nullptr;
    Sample* Data = nullptr;
    Sample* Last = nullptr;
    Signed* HighFreq1 = nullptr;
    Signed* HighFreq2 = nullptr;
    Signed* HighFreq3 = nullptr;
    DWORD* Diff1 = nullptr;
    DWORD* Diff2 = nullptr;
    DWORD* Diff3 = nullptr;
    Signed* Detail = nullptr;
    DWORD* Candidates = nullptr;  // samples that passed the product and sign tests
    // The spike tests' bounds for every |high| value (see small_below and larger_from).
    DWORD* Isolation = nullptr;
    DWORD* Alone = nullptr;
    BYTE tables_for[4] = {};  // K1 .. K4 of the bounds

    template <typename T>
    static void release(T*& p)
    {
        FreeHeapBlock(Heap_Handle, 0, p);
        p = nullptr;
    }
    template <typename T>
    static bool create(T*& p, DWORD count)
    {
        p = static_cast<T*>(AllocHeapBlock(Heap_Handle, 0, count * sizeof(T)));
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
        release(Detail);
        release(Candidates);
        release(Isolation);
        release(Alone);
        samples = 0;
    }

    bool create_all(DWORD pixels)
    {
        free_all();
        const DWORD n = 3 * pixels;
        // PreviousRow last: ready() means every row exists.
        if (create(Data, n) && create(Last, n) && create(HighFreq1, n) && create(HighFreq2, n) &&
            create(HighFreq3, n) && create(Diff1, n) && create(Diff2, n) && create(Diff3, n) &&
            create(Detail, n) && create(Candidates, n) && create(Isolation, levels) &&
            create(Alone, levels) && create(PreviousRow, n)) {
            samples = n;
            std::fill(tables_for, tables_for + 4, 0);  // no valid call has K2 0: no bounds yet
            return true;
        }
        free_all();
        return false;
    }

    void make_bounds(const BYTE K[4])
    {
        if (std::equal(K, K + 4, tables_for)) return;
        std::copy(K, K + 4, tables_for);
        const double scale = static_cast<double>(K[0]) / K[1];
        const double scale2 = static_cast<double>(K[2]) / K[3];
        for (DWORD a = 0; a < levels; ++a) {
            Isolation[a] = small_below(a, scale);
            Alone[a] = larger_from(a, scale2);
        }
    }
};

}  // namespace

// The working rows of both variants, made when a filtered image starts; the scanner holds
// them until its scan ends or it goes.
struct NoiseFilterRows {
    Rows<BYTE> rows_8;
    Rows<WORD> rows_16;
};

namespace {

template <typename Sample>
Rows<Sample>& rows_of(NoiseFilterRows& filter)
{
    if constexpr (sizeof(Sample) == 1)
        return filter.rows_8;
    else
        return filter.rows_16;
}

NoiseFilterRows* create_filter()
{
    void* block = AllocHeapBlock(Heap_Handle, 0, sizeof(NoiseFilterRows));
    return block ? new (block) NoiseFilterRows : nullptr;
}

template <typename Sample>
void copy_row(Sample* to, const Sample* from, DWORD samples)
{
    CopyBytes(to, from, samples * sizeof(Sample));
}

// The candidates (pixels 4 .. n - 6 that passed the product and sign tests) in increasing
// order, so that a replaced sample is the left neighbour of the next test of its channel,
// as in a scan to the right.
template <typename Sample>
void correct_spikes(const Rows<Sample>& r, Sample* y, DWORD candidates)
{
    const Signed* high = r.HighFreq2;
    for (DWORD i = 0; i < candidates; ++i) {
        const DWORD s = r.Candidates[i];
        const Signed h = high[s];
        const DWORD size = DWORD(std::abs(h));
        const DWORD small = r.Isolation[size];
        auto is_small = [&](DWORD at) { return DWORD(std::abs(high[at])) < small; };
        if (!(is_small(s - 12) && is_small(s - 6) && is_small(s + 6) && is_small(s + 12)))
            continue;
        const DWORD first = s - s % 3;
        bool alone = true;
        for (DWORD other = first; other < first + 3; ++other)
            if (other != s && !(size >= r.Alone[DWORD(std::abs(high[other]))])) alone = false;
        if (!alone) continue;
        const Signed m = (Signed{y[s - 3]} + y[s + 3]) >> 1;
        const Signed d = std::abs(Signed{y[s]} - m);
        const Signed m2 = (Signed{y[s]} + y[s + 6]) >> 1;
        const Signed d2 = std::abs(Signed{y[s + 3]} - m2);
        if (d > d2) y[s] = static_cast<Sample>(m);
    }
}

template <typename Sample>
[[nodiscard]] BOOL clean_row(NoiseFilterRows*& filter, Sample* next, DWORD n, const DWORD threshold[3],
               const BYTE K[4], DWORD row, DWORD height)
{
    if (row == 0) {
        if (filter) rows_of<Sample>(*filter).free_all();
        if (n < IMAGE_CLEAN_MIN_PIXELS || n > IMAGE_CLEAN_MAX_PIXELS) return 0;
        if (!filter) filter = create_filter();
        if (!filter || !rows_of<Sample>(*filter).create_all(n)) {
            Interpreter_Error = iecNotAllocateMemory;
            return 0;
        }
    }
    if (!filter) return 0;
    Rows<Sample>& r = rows_of<Sample>(*filter);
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

    const Row_Kernels<Sample>& kernels = rows_of<Sample>(clean_kernels());
    kernels.analyse(next, r.HighFreq3, r.Diff3, n);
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

    // Spike correction only looks at pixels 4 .. n - 6.
    DWORD candidates = 0;
    if (n >= 10) {
        r.make_bounds(K);
        const Spike_Rows rows{{r.HighFreq1, r.HighFreq2, r.HighFreq3}, {r.Diff1, r.Diff2, r.Diff3}};
        candidates = clean_kernels().spike_candidates(rows, 12, samples - 15, threshold,
                                                      r.Candidates);
    }
    if (row == 2) {
        correct_spikes(r, r.PreviousRow, candidates);
        correct_spikes(r, r.Data, candidates);
    }
    correct_spikes(r, next, candidates);

    // The oldest high-frequency row is done with and holds the column sums; the oldest
    // row's buffer takes the newest row, which the output then replaces.
    Sample* newest = r.PreviousRow;
    kernels.smooth(r.PreviousRow, r.Data, next, newest, reinterpret_cast<DWORD*>(r.HighFreq1),
                   r.Detail, n);

    // Advance the window by rotating the rows instead of copying them.
    Signed* oldest_high = r.HighFreq1;
    r.HighFreq1 = r.HighFreq2;
    r.HighFreq2 = r.HighFreq3;
    r.HighFreq3 = oldest_high;
    DWORD* oldest_diff = r.Diff1;
    r.Diff1 = r.Diff2;
    r.Diff2 = r.Diff3;
    r.Diff3 = oldest_diff;
    r.PreviousRow = r.Data;
    r.Data = newest;
    return 1;
}

bool valid_parameters(BYTE Noise, BYTE K2, BYTE K4) { return Noise == 1 && K2 != 0 && K4 != 0; }

}  // namespace

void Scanner::Image_Clean_Free()
{
    if (!noise_filter) return;
    noise_filter->rows_8.free_all();
    noise_filter->rows_16.free_all();
    FreeHeapBlock(Heap_Handle, 0, noise_filter);
    noise_filter = nullptr;
}

BOOL Scanner::Image_Clean(LPBYTE NextRow, DWORD array_length, DWORD Red_threshold,
                          DWORD Green_threshold, DWORD Blue_threshold, DWORD Row, DWORD Height,
                          BYTE Noise, BYTE K1, BYTE K2, BYTE K3, BYTE K4)
{
    if (!valid_parameters(Noise, K2, K4)) return 0;
    const DWORD threshold[3] = {Red_threshold, Green_threshold, Blue_threshold};
    const BYTE K[4] = {K1, K2, K3, K4};
    return clean_row(noise_filter, NextRow, array_length, threshold, K, Row, Height);
}

BOOL Scanner::Image_Clean_16(LPWORD NextRow, DWORD array_length, DWORD Red_threshold,
                             DWORD Green_threshold, DWORD Blue_threshold, DWORD Row,
                             DWORD Height, BYTE Noise, BYTE K1, BYTE K2, BYTE K3, BYTE K4)
{
    if (!valid_parameters(Noise, K2, K4)) return 0;
    const DWORD threshold[3] = {Red_threshold, Green_threshold, Blue_threshold};
    const BYTE K[4] = {K1, K2, K3, K4};
    return clean_row(noise_filter, NextRow, array_length, threshold, K, Row, Height);
}
