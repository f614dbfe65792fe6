// The plug-in's per-line work for every pipeline path at 300, 600 and 1200 dpi, beside
// memcpy of the same bytes and the device's line time, all from one run.
//
// Each setting is a real scan start against the emulator (calibration, geometry, block
// plan, magnification tables), a few real lines to fill the rings and the block buffer,
// and then a device that answers every read at once and leaves the buffers as they are:
// from there on the figures are the plug-in's own work. An iteration is one host line
// delivered into the host's block buffer, as a data request delivers it.
//
// After the usual output the program prints the table the README shows; with
// --benchmark_repetitions it takes the fastest repetition of each benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/interpreter.h"
#include "emulator/c_adapter.h"
#include "emulator/emulator.h"
#include "platform/shims.h"
#include "quorvel/plugin.h"
#include "scan_state.h"

namespace {

namespace emu = quorvel::emu;
using Bytes = std::vector<std::uint8_t>;

enum class Filter { off, on };

struct Path {
    const char* name;
    BYTE colour;     // host colour code
    BYTE bits;       // host depth
    BYTE scan_mode;  // 1: the device sends one channel
    bool feeder;
    bool magnified;  // the device reports channel magnifications that need correcting
    Filter filter;   // forced, whatever the resolution would choose
};

const Path paths[] = {
    {"colour 8 bit", 0x13, 8, 0, false, false, Filter::off},
    {"colour 16 bit", 0x13, 16, 0, false, false, Filter::off},
    {"gray merged", 0x00, 8, 0, false, false, Filter::off},
    {"drop-out green", 0x20, 8, 0, false, false, Filter::off},
    {"one bit", 0x00, 1, 0, false, false, Filter::off},
    {"single channel", 0x20, 8, 1, false, false, Filter::off},
    {"line-sequential planes", 0x12, 8, 0, false, false, Filter::off},
    {"magnification", 0x13, 8, 0, false, true, Filter::off},
    {"noise filter 8 bit", 0x13, 8, 0, false, false, Filter::on},
    {"noise filter 16 bit", 0x13, 16, 0, false, false, Filter::on},
    {"feeder colour 8 bit", 0x13, 8, 0, true, false, Filter::off},
};

const DWORD resolutions[] = {300, 600, 1200};

// ---- the emulated device and the host protocol ----

emu::Emulator* device = nullptr;

void device_sleep(DWORD ms)
{
    if (device) device->advance_ms(ms);
}

ssize_t instant_read(void*, size_t length) { return static_cast<ssize_t>(length); }
ssize_t instant_write(void*, size_t length) { return static_cast<ssize_t>(length); }

bool host_write(Bytes bytes) { return int_write(bytes.data(), bytes.size()) != 0; }

bool host_read(std::size_t n)
{
    Bytes out(n);
    return int_read(out.data(), n) != 0;
}

void put32(Bytes& block, std::size_t at, DWORD value)
{
    for (int i = 0; i < 4; ++i) block[at + i] = static_cast<BYTE>(value >> (8 * i));
}

// The settings as the device's own parameter block holds them, which the plug-in takes at
// start-up: scan mode 1 (one channel from the device) is reachable only there. Letter width
// in whole bytes of one-bit pixels, three inches long (more than the lines staged), block
// mode.
Bytes parameter_block(const Path& path, DWORD dpi)
{
    Bytes block = emu::default_scan_parameters();
    put32(block, 0, dpi);
    put32(block, 4, dpi);
    put32(block, 16, dpi * 85 / 10 / 8 * 8);
    put32(block, 20, 3 * dpi);
    block[24] = path.colour;
    block[25] = path.bits;
    block[26] = path.feeder ? 1 : 0;
    block[27] = path.scan_mode;
    block[28] = 3;  // line counter: block mode (line-sequential colour wants whole lines)
    return block;
}

// What a setting's scan start planned, kept for its memcpy runs and the table.
struct Plan {
    DWORD host_bytes = 0;    // one host line
    DWORD buffer_bytes = 0;  // the block buffer the raw lines are staged in
    DWORD line_time_us = 0;  // the device's line time
};
std::map<std::string, Plan> plans;

class StagedScan {
public:
    // False, with the reason in why(), when the scan could not be staged.
    bool stage(const Path& path, DWORD dpi)
    {
        emu::DeviceConfig config;
        if (path.feeder) config.option = emu::OptionUnit::feeder;
        // The lens follows green, and so does the plug-in's plan.
        if (path.magnified) config.magnification = {10040, 10040, 10040};
        config.scan_parameters = parameter_block(path, dpi);
        device_ = std::make_unique<emu::Emulator>(config);
        device = device_.get();
        const auto chart = emu::Document::chart(600);
        if (path.feeder)
            device_->load_feeder({chart});
        else
            device_->place_document(chart);
        emu::set_current(device);
        SetSleepFunction(device_sleep);
        if (!int_init(0, quorvel_emulator_read, quorvel_emulator_write) ||
            !host_write({0x1B, 0x46}) || !host_read(4))
            return fail("start-up failed");
        if (!host_write({0x1B, 0x47}) || !Scan_Info.Scan_In_Progress)
            return fail("scan start failed");
        if (bool(Scan_Info.MSA_Correction) != path.magnified)
            return fail("magnification plan differs from the path");

        const stScan_Info& s = Scan_Info;
        set_noise_filter_on(path.filter == Filter::on);
        set_endless_scan();

        host_line_.resize(s.byte_host_per_line + 1);
        // Real lines until the block buffer has been filled from the device once.
        const DWORD warm = s.LineCanStoreInBuffer + L2L_Info.Total_L2L_Line_no + 2;
        for (DWORD i = 0; i < warm; ++i)
            if (!line()) return fail("a line from the emulated device failed");
        PmddReadProc = instant_read;
        PmddWriteProc = instant_write;

        plan_.host_bytes = s.byte_host_per_line;
        plan_.buffer_bytes = s.LineCanStoreInBuffer * s.byte_L2L_per_line;
        plan_.line_time_us = s.Acc_Time;
        return true;
    }

    ~StagedScan()
    {
        int_fini();
        SetSleepFunction(nullptr);
        emu::set_current(nullptr);
        device = nullptr;
    }

    const std::string& why() const { return why_; }
    const Plan& plan() const { return plan_; }

    // One host line into the host's buffer, as a data request delivers it.
    bool line()
    {
        set_lines_announced(1);
        return TheScanner->ESC_G(host_line_.data(), 2) != 0;
    }
    const BYTE* host_line() const { return host_line_.data(); }

private:
    bool fail(const char* why)
    {
        why_ = why;
        return false;
    }

    std::unique_ptr<emu::Emulator> device_;
    Bytes host_line_;
    Plan plan_;
    std::string why_;
};

// The feeder takes up to 600 dpi.
bool offered(const Path& path, DWORD dpi) { return !path.feeder || dpi <= 600; }

std::string setting_name(const Path& path, DWORD dpi)
{
    return std::string(path.name) + "/" + std::to_string(dpi);
}

// ---- the benchmarks ----

void plugin_lines(benchmark::State& state, const Path& path, DWORD dpi)
{
    StagedScan scan;
    if (!scan.stage(path, dpi)) {
        state.SkipWithError(scan.why().c_str());
        return;
    }
    for (auto _ : state) {
        if (!scan.line()) {
            state.SkipWithError("line failed");
            break;
        }
        benchmark::DoNotOptimize(scan.host_line());
        benchmark::ClobberMemory();
    }
    const Plan& plan = scan.plan();
    plans[setting_name(path, dpi)] = plan;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * plan.host_bytes);
    state.counters["device_us"] = plan.line_time_us;
}

// memcpy of one host line's bytes: `hot` copies the same line again and again; otherwise
// source and target walk through buffers the size of the setting's block buffer.
void memcpy_lines(benchmark::State& state, const std::string& setting, bool hot)
{
    const auto found = plans.find(setting);
    if (found == plans.end()) {
        state.SkipWithError("the setting's scan did not run");
        return;
    }
    const Plan& plan = found->second;
    const std::size_t line = plan.host_bytes;
    const std::size_t span = hot ? line : std::max<std::size_t>(plan.buffer_bytes, line);
    // Both on cache lines: some processors copy far slower between buffers that are not
    // equally aligned, and that is no figure of the plug-in's to compare against.
    const std::size_t rounded = (span + 63) / 64 * 64;
    const std::unique_ptr<BYTE, decltype(&std::free)> from(
        static_cast<BYTE*>(std::aligned_alloc(64, rounded)), std::free),
        to(static_cast<BYTE*>(std::aligned_alloc(64, rounded)), std::free);
    std::memset(from.get(), 0x5A, rounded);
    std::memset(to.get(), 0, rounded);
    std::size_t at = 0;
    for (auto _ : state) {
        std::memcpy(to.get() + at, from.get() + at, line);
        benchmark::DoNotOptimize(to.get());
        benchmark::ClobberMemory();
        at += line;
        if (at + line > span) at = 0;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * line);
}

// ---- the table ----

struct Figures {
    double plugin_ns = 0, hot_ns = 0, buffer_ns = 0;
};

class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.run_name.function_name;
            const double ns = run.GetAdjustedRealTime() * to_ns(run.time_unit);
            const auto slash = name.rfind('/');
            const std::string setting = name.substr(0, slash);
            const std::string kind = name.substr(slash + 1);
            Figures& f = figures_[setting];
            double& slot = kind == "plugin" ? f.plugin_ns : kind == "memcpy_hot" ? f.hot_ns
                                                                                 : f.buffer_ns;
            slot = slot == 0 ? ns : std::min(slot, ns);
        }
    }

    void print_table() const
    {
        if (figures_.empty()) return;
        std::printf("\n| path | dpi | host bytes/line | us/line | host GB/s | memcpy hot GB/s "
                    "| memcpy buffer GB/s | x hot | x buffer | device us/line | plug-in share |\n");
        std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
        for (const Path& path : paths) {
            for (DWORD dpi : resolutions) {
                if (!offered(path, dpi)) continue;
                const std::string setting = setting_name(path, dpi);
                const auto f = figures_.find(setting);
                const auto p = plans.find(setting);
                if (f == figures_.end() || p == plans.end() || f->second.plugin_ns == 0) {
                    std::printf("| %s | %u | - | - | - | - | - | - | - | - | - |\n", path.name,
                                dpi);
                    continue;
                }
                const Figures& x = f->second;
                const double bytes = p->second.host_bytes;
                auto gbps = [&](double ns) { return ns > 0 ? bytes / ns : 0.0; };
                std::printf("| %s | %u | %.0f | %.2f | %.2f | %.1f | %.1f | %.3f | %.3f | %u | "
                            "%.2f %% |\n",
                            path.name, dpi, bytes, x.plugin_ns / 1000, gbps(x.plugin_ns),
                            gbps(x.hot_ns), gbps(x.buffer_ns), x.hot_ns / x.plugin_ns,
                            x.buffer_ns / x.plugin_ns, p->second.line_time_us,
                            100 * x.plugin_ns / (1000.0 * p->second.line_time_us));
            }
        }
    }

private:
    static double to_ns(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kSecond: return 1e9;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kMicrosecond: return 1e3;
        default: return 1;
        }
    }
    std::map<std::string, Figures> figures_;
};

}  // namespace

int main(int argc, char** argv)
{
    for (const Path& path : paths) {
        for (DWORD dpi : resolutions) {
            if (!offered(path, dpi)) continue;
            const std::string setting = setting_name(path, dpi);
            benchmark::RegisterBenchmark((setting + "/plugin").c_str(),
                                         [&path, dpi](benchmark::State& s) {
                                             plugin_lines(s, path, dpi);
                                         });
            benchmark::RegisterBenchmark((setting + "/memcpy_hot").c_str(),
                                         [setting](benchmark::State& s) {
                                             memcpy_lines(s, setting, true);
                                         });
            benchmark::RegisterBenchmark((setting + "/memcpy_buffer").c_str(),
                                         [setting](benchmark::State& s) {
                                             memcpy_lines(s, setting, false);
                                         });
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_table();
    benchmark::Shutdown();
    return 0;
}
