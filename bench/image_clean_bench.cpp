// The noise filter's row loops, each kernel set on its own: one 600 dpi letter-width row
// (5100 pixels) per iteration, with scan-like samples (a level, noise, a few spikes).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "pipeline/image_clean_kernels.h"

namespace {

constexpr DWORD PIXELS = 5100;

// Gives null only for the AVX2 set, when the processor lacks it, so callers test the result before
// use. The numbering must match name_of.
const Clean_Kernels* set_of(int index)
{
    switch (index) {
    case 0: return &scalar_clean_kernels();
    case 1: return &lane_clean_kernels();
    default: return avx2_clean_kernels();
    }
}

const char* name_of(int index)
{
    static const char* names[] = {"scalar", "four lanes", "AVX2"};
    return names[index];
}

// Builds 3 * 5100 = 15300 samples around half scale: for bytes the mean is 127.5 and the deviation
// 4.25, for words 32767.5 and about 1092. Both depths so get the same relative noise.
template <typename Sample>
std::vector<Sample> scan_row(std::mt19937& random)
{
    constexpr double top = sizeof(Sample) == 1 ? 255 : 65535;
    std::normal_distribution<double> noise(0.5 * top, top / 60);
    std::vector<Sample> row(3 * PIXELS);
    for (DWORD s = 0; s < row.size(); ++s) {
        // About one sample in 97 becomes a full-scale spike. The clamp has to come before the
        // cast, because converting an out-of-range double to an integer type is undefined.
        double v = random() % 97 == 0 ? top : noise(random);
        row[s] = static_cast<Sample>(v < 0 ? 0 : v > top ? top : v);
    }
    return row;
}

template <typename Sample>
void analyse(benchmark::State& state)
{
    const Clean_Kernels* set = set_of(static_cast<int>(state.range(0)));
    if (!set) return state.SkipWithError("no AVX2 on this processor");
    // The fixed seed gives each kernel set the same row, so their times compare.
    std::mt19937 random(1);
    const auto row = scan_row<Sample>(random);
    std::vector<Signed> high(row.size());
    std::vector<DWORD> diff(row.size());
    for (auto _ : state) {
        rows_of<Sample>(*set).analyse(row.data(), high.data(), diff.data(), PIXELS);
        // Together these two make the compiler treat the results as used and written to memory, so
        // the kernel call cannot be dropped.
        benchmark::DoNotOptimize(diff.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * row.size() *
                            sizeof(Sample));
    state.SetLabel(name_of(static_cast<int>(state.range(0))));
}

template <typename Sample>
void smooth(benchmark::State& state)
{
    const Clean_Kernels* set = set_of(static_cast<int>(state.range(0)));
    if (!set) return state.SkipWithError("no AVX2 on this processor");
    std::mt19937 random(2);
    auto previous = scan_row<Sample>(random);
    const auto data = scan_row<Sample>(random), next = scan_row<Sample>(random);
    std::vector<Sample> out(next.size());
    std::vector<DWORD> column(next.size());
    std::vector<Signed> detail(next.size());
    for (auto _ : state) {
        // Each pass starts from the same out. The sizes match, so this copies without allocating,
        // but the copy is inside the timed loop and counts in the figure.
        out = next;
        rows_of<Sample>(*set).smooth(previous.data(), data.data(), out.data(), previous.data(),
                                     column.data(), detail.data(), PIXELS);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * next.size() *
                            sizeof(Sample));
    state.SetLabel(name_of(static_cast<int>(state.range(0))));
}

void spike_candidates(benchmark::State& state)
{
    const Clean_Kernels* set = set_of(static_cast<int>(state.range(0)));
    if (!set) return state.SkipWithError("no AVX2 on this processor");
    std::mt19937 random(3);
    std::vector<Signed> high[3];
    std::vector<DWORD> diff[3], found(3 * PIXELS);
    // The scalar kernels prepare the three rows before timing, whichever set is under test, so the
    // candidate counts in the labels can be compared between sets.
    for (int r = 0; r < 3; ++r) {
        const auto row = scan_row<BYTE>(random);
        high[r].resize(row.size());
        diff[r].resize(row.size());
        scalar_clean_kernels().rows_8.analyse(row.data(), high[r].data(), diff[r].data(), PIXELS);
    }
    const Spike_Rows rows{{high[0].data(), high[1].data(), high[2].data()},
                          {diff[0].data(), diff[1].data(), diff[2].data()}};
    const DWORD threshold[3] = {30000, 30000, 30000};
    DWORD count = 0;
    for (auto _ : state) {
        // The bounds are sample indexes, 12 and 15300 - 15 = 15285, both multiples of 3 and so on
        // pixel boundaries. found has room for one entry per sample of a row.
        count = set->spike_candidates(rows, 12, 3 * PIXELS - 15, threshold, found.data());
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * PIXELS);
    state.SetLabel(std::string(name_of(static_cast<int>(state.range(0)))) + ", " +
                   std::to_string(count) + " candidates");
}

BENCHMARK_TEMPLATE(analyse, BYTE)->DenseRange(0, 2);
BENCHMARK_TEMPLATE(analyse, WORD)->DenseRange(0, 2);
BENCHMARK_TEMPLATE(smooth, BYTE)->DenseRange(0, 2);
BENCHMARK_TEMPLATE(smooth, WORD)->DenseRange(0, 2);
BENCHMARK(spike_candidates)->DenseRange(0, 2);

}  // namespace
