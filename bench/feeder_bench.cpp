// The feeder's preparation of one raw line: pixel order mirrored, then colour order
// reversed, as the pipeline runs it on every raw feeder line, both in place.
#include <benchmark/benchmark.h>

#include <vector>

#include "feeder/adf.h"

namespace {

struct Line {
    DWORD pixels;
    BYTE bits;
    BYTE discard_color;  // 1: one sample per pixel
};

// Letter-width lines at the feeder's resolutions.
const Line lines[] = {
    {2550, 8, 0},   // colour, 300 dpi
    {5100, 8, 0},   // colour, 600 dpi
    {5100, 16, 0},  // colour, 600 dpi, 16 bits
    {2550, 8, 1},   // one channel, 300 dpi
    {5104, 1, 1},   // one bit, 600 dpi
};

void prepare_line(benchmark::State& state)
{
    const Line& line = lines[state.range(0)];
    const DWORD samples = line.discard_color ? line.pixels : 3 * line.pixels;
    const DWORD bytes = samples * line.bits / 8;
    std::vector<BYTE> data(bytes);
    for (DWORD i = 0; i < bytes; ++i) data[i] = static_cast<BYTE>(i * 31);

    for (auto _ : state) {
        Adf_Mirror_Line(line.pixels, line.bits, data.data(), line.discard_color);
        Adf_Swap_Color(line.pixels, line.bits, data.data(), line.discard_color);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
    state.SetLabel(std::to_string(line.pixels) + " px, " + std::to_string(line.bits) + " bit" +
                   (line.discard_color ? ", one channel" : ", colour"));
}

BENCHMARK(prepare_line)->DenseRange(0, 4);

}  // namespace
