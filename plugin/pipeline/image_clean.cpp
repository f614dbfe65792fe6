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
    Signed* LowFreq = nullptr;
    Signed* HighFreq1 = nullptr;
    Signed* HighFreq2 = nullptr;
    Signed* HighFreq3 = nullptr;
    Signed* Diff1 = nullptr;
    Signed* Diff2 = nullptr;
    Signed* Diff3 = nullptr;
    double* Temp = nullptr;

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
        release(LowFreq);
        release(HighFreq1);
        release(HighFreq2);
        release(HighFreq3);
        release(Diff1);
        release(Diff2);
        release(Diff3);
        release(Temp);
        samples = 0;
    }

    bool create_all(DWORD pixels)
    {
        free_all();
        samples = 3 * pixels;
        // PreviousRow last: ready() means every row exists.
        if (create(Data) && create(Last) && create(LowFreq) && create(HighFreq1) &&
            create(HighFreq2) && create(HighFreq3) && create(Diff1) && create(Diff2) &&
            create(Diff3) && create(Temp) && create(PreviousRow))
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

// Horizontal low-pass of one row, channel by channel.
template <typename Sample>
void low_pass_row(const Sample* row, Signed* out, DWORD n)
{
    for (DWORD c = 0; c < 3; ++c) {
        out[c] = (Signed{row[c]} + row[3 + c]) >> 1;
        for (DWORD p = 1; p + 1 < n; ++p) {
            const DWORD s = 3 * p + c;
            out[s] = (Signed{row[s - 3]} + row[s] + row[s + 3]) / 3;
        }
        const DWORD s = 3 * (n - 1) + c;
        out[s] = (Signed{row[s - 3]} + row[s]) >> 1;
    }
}

// Products of the channel differences: large where one channel departs from both others.
void channel_differences(const Signed* high, Signed* diff, DWORD n, Signed scale_down)
{
    for (DWORD p = 0; p < n; ++p) {
        const Signed* h = high + 3 * p;
        const Signed rg = std::abs(h[0] - h[1]) / scale_down;
        const Signed rb = std::abs(h[0] - h[2]) / scale_down;
        const Signed gb = std::abs(h[1] - h[2]) / scale_down;
        diff[3 * p] = rg * rb;
        diff[3 * p + 1] = rg * gb;
        diff[3 * p + 2] = rb * gb;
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
            if (!(r.Temp[s] > static_cast<double>(k.threshold[c]))) continue;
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

template <typename Sample>
BOOL clean_row(Rows<Sample>& r, Sample* next, DWORD n, const Spike_Params& k, DWORD row,
               DWORD height, Signed diff_scale, Signed max_value)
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

    low_pass_row(next, r.LowFreq, n);
    for (DWORD s = 0; s < samples; ++s) r.HighFreq3[s] = Signed{next[s]} - r.LowFreq[s];
    if (row == 0) copy_row(r.HighFreq1, r.HighFreq3, samples);
    if (row == 1) copy_row(r.HighFreq2, r.HighFreq3, samples);
    channel_differences(r.HighFreq3, r.Diff3, n, diff_scale);
    if (row == 0) {
        copy_row(r.Diff1, r.Diff3, samples);
        return 1;
    }
    if (row == 1) {
        copy_row(r.Diff2, r.Diff3, samples);
        copy_row(next, r.PreviousRow, samples);
        return 1;
    }

    for (DWORD s = 0; s < samples; ++s)
        r.Temp[s] = static_cast<double>(r.Diff1[s]) * r.Diff2[s] * r.Diff3[s];
    if (row == 2) {
        correct_spikes(r, r.PreviousRow, n, k);
        correct_spikes(r, r.Data, n, k);
    }
    correct_spikes(r, next, n, k);

    // 3 x 3 mean over the window; the edge pixels take their 2-pixel column pair.
    const Sample* rows3[3] = {r.PreviousRow, r.Data, next};
    for (DWORD c = 0; c < 3; ++c) {
        for (DWORD p = 0; p < n; ++p) {
            const DWORD from = p == 0 ? 0 : p - 1;
            const DWORD to = p + 1 < n ? p + 1 : n - 1;
            Signed sum = 0;
            for (const Sample* y : rows3)
                for (DWORD q = from; q <= to; ++q) sum += y[3 * q + c];
            r.LowFreq[3 * p + c] = sum / static_cast<Signed>(3 * (to - from + 1));
        }
    }

    // Advance the window by rotating the rows instead of copying them.
    Signed* oldest_high = r.HighFreq1;
    r.HighFreq1 = r.HighFreq2;
    r.HighFreq2 = r.HighFreq3;
    r.HighFreq3 = oldest_high;
    for (DWORD s = 0; s < samples; ++s) r.HighFreq3[s] = Signed{r.Data[s]} - r.LowFreq[s];
    Signed* oldest_diff = r.Diff1;
    r.Diff1 = r.Diff2;
    r.Diff2 = r.Diff3;
    r.Diff3 = oldest_diff;
    Sample* oldest_row = r.PreviousRow;
    r.PreviousRow = r.Data;
    r.Data = oldest_row;
    copy_row(r.Data, next, samples);

    for (DWORD p = 0; p < n; ++p) {
        const DWORD s = 3 * p;
        const Signed common = (r.HighFreq3[s] + r.HighFreq3[s + 1] + r.HighFreq3[s + 2]) / 3;
        for (DWORD c = 0; c < 3; ++c) {
            Signed v = r.LowFreq[s + c] + common;
            if (v < 0) v = 0;
            if (v > max_value) v = max_value;
            next[s + c] = static_cast<Sample>(v);
        }
    }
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
    return clean_row(rows_8, NextRow, array_length, k, Row, Height, 1, 255);
}

BOOL Scanner::Image_Clean_16(LPWORD NextRow, DWORD array_length, DWORD Red_threshold,
                             DWORD Green_threshold, DWORD Blue_threshold, DWORD Row,
                             DWORD Height, BYTE Noise, BYTE K1, BYTE K2, BYTE K3, BYTE K4)
{
    if (!valid_parameters(Noise, K2, K4)) return 0;
    const Spike_Params k{{Red_threshold, Green_threshold, Blue_threshold},
                         static_cast<double>(K1) / K2, static_cast<double>(K3) / K4};
    // The channel differences are taken at 8-bit scale so that the thresholds apply as is.
    return clean_row(rows_16, NextRow, array_length, k, Row, Height, 256, 65535);
}
