// The emulator's line rate: a full-bed 300 dpi colour page as the plug-in programs it
// (600-dpi clock mode averaged 2 to 1, shading and tone tables on, the carriage moving).
#include <benchmark/benchmark.h>

#include "emulator/emulator.h"

namespace {

using namespace quorvel::emu;

// Sends the header and any payload as separate writes, then reads 1 + in reply bytes and drops
// them; the setup calls below take two bytes each.
void command(Emulator& d, std::uint8_t code, const Bytes& payload, std::size_t in)
{
    Bytes header{kCmd, code}, reply(1 + in);
    d.write(header.data(), 2);
    if (!payload.empty()) d.write(payload.data(), payload.size());
    d.read(reply.data(), reply.size());
}

// The payload is the type, four address bytes, a byte count in three bytes, low first, and then
// the words. The shading table's 15360 words make 30720 bytes, counted as 00 78 00.
void download(Emulator& d, std::uint8_t type, std::uint32_t address, const std::vector<std::uint16_t>& words)
{
    Bytes p{type};
    append32(p, address);
    auto n = static_cast<std::uint32_t>(2 * words.size());
    p.insert(p.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16)});
    for (auto w : words) append16(p, w);
    command(d, 0x84, p, 1);
}

void program_page(Emulator& d, std::uint32_t lines, bool shading)
{
    command(d, 0xA2, {1}, 1);
    command(d, 0x31, {0xC0, 0, 0xC0, 0, 0xC0, 0, 0, 0, 12, 8, 16, 0}, 1);
    command(d, 0x22, {150, 0, 0}, 1);
    command(d, 0x11, {0x02}, 1);
    Bytes timing(26, 0);
    timing[0] = 0x00, timing[1] = 0x0C, timing[12] = 0x2A;  // 3072 us
    command(d, 0x21, timing, 1);
    download(d, 4, kMotorTableAddress, {72});
    Bytes control(12, 0);
    // Multiplying before dividing keeps the thirds: 3516 * 8 / 3 is 9376, and with 435 and 16 the
    // field holds 9827.
    put32(&control[0], 435 + lines * 8 / 3 + 16), put16(&control[4], 435), control[10] = 0x08;
    command(d, 0x01, control, 1);
    if (shading) download(d, 5, kShadingAddress, std::vector<std::uint16_t>(5120 * 3, 0x4020));
    Bytes g(22, 0);
    // The span from 158 to 5278 is 5120 wide, as the shading table is for each channel; averaged 2
    // to 1 it gives the 2560 pixels a line that the reads count on.
    put16(&g[0], 158), put16(&g[2], 158 + 5120), put32(&g[4], lines);
    g[8] = 0x11, g[9] = 3, g[10] = 8, g[11] = shading ? 0x80 : 0, g[12] = 0x80, g[15] = 0x44, g[16] = 0x80, g[17] = 0xA0;
    put16(&g[18], 6);
    command(d, 0x41, g, 1);
}

void BM_FullPage300Colour(benchmark::State& state)
{
    const std::uint32_t lines = 3516;
    const std::size_t block = 6 * 2560 * 3 + 8;
    auto chart = Document::chart(600);
    Bytes buffer(block);
    std::int64_t done = 0;
    for (auto _ : state) {
        // Each iteration builds and programs a new emulator with the clock stopped, which keeps
        // the setup out of the figure.
        state.PauseTiming();
        Emulator d;
        d.place_document(chart);
        program_page(d, lines, state.range(0) != 0);
        state.ResumeTiming();
        Bytes start{kCmd, 0x47};
        d.write(start.data(), 2);
        for (std::uint32_t l = 0; l < lines; l += 6) {
            // A full block is 6 * 7680 + 8 = 46088 bytes. 3516 lines make 586 full blocks; the
            // minimum serves a count that six does not divide.
            std::size_t n = std::min<std::uint32_t>(6, lines - l) * 2560 * 3 + 8;
            d.read(buffer.data(), n);
        }
        done += lines;
    }
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullPage300Colour)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_GroundTruthPage300Colour(benchmark::State& state)
{
    auto chart = Document::chart(600);
    TruthRequest q;
    q.a_main = 2550, q.a_sub = 3300;
    for (auto _ : state) benchmark::DoNotOptimize(ground_truth(chart.get(), q).data.data());
}
BENCHMARK(BM_GroundTruthPage300Colour)->Unit(benchmark::kMillisecond);

}  // namespace
