// The per-line pipeline from raw device blocks to host lines: block reads and compaction,
// colour alignment, noise cleaning and the host conversions, one host line per iteration.
// The device is a stand-in that answers every read at once, so the figures are the
// plug-in's own work.
#include <benchmark/benchmark.h>

#include <cstring>

#include "api/interpreter.h"
#include "platform/shims.h"

namespace {

ssize_t instant_read(void*, size_t length) { return static_cast<ssize_t>(length); }
ssize_t instant_write(void*, size_t length) { return static_cast<ssize_t>(length); }

struct Mode {
    BYTE colour;    // host colour code
    BYTE bits;      // host bits per sample
    DWORD dpi;      // main and sub resolution
    bool noise;     // noise filter on (the pipeline's choice above 300 dpi)
};

// A letter-width flatbed scan as the scan start leaves it, with the device total so large
// that the reader never runs out.
void stage(const Mode& mode)
{
    std::memset(static_cast<void*>(&Scan_Info), 0, sizeof Scan_Info);
    std::memset(static_cast<void*>(&L2L_Info), 0, sizeof L2L_Info);
    stScanning_Param& p = Current_Scanning_Param;
    p = stScanning_Param{};
    p.dwR_Main = p.dwR_Sub = mode.dpi;
    p.SW_Ave_factor = 100000;
    p.bC_Data = p.bC_Data_Host = mode.colour;
    p.DataLen_Host = mode.bits;
    p.Threshold = 0x80;

    stScan_Info& s = Scan_Info;
    const DWORD pixels = mode.dpi * 85 / 10;
    const BYTE scan_bits = mode.bits == 16 ? 16 : 8;
    s.bit_scan = s.bit_use = scan_bits;
    s.bit_host = mode.bits;
    s.Mono_Merge = mode.colour == 0x00;
    s.Mono_Discard_B = mode.colour == 0x10 || mode.colour == 0x20 || mode.colour == 0x30;
    s.Color_Line = mode.colour == 0x12;
    s.Mono_Extract_Color = mode.colour;
    s.LineHandShake = 1;
    s.pixel_to_host = s.pixel_to_use = s.pixel_to_L2L = pixels;
    s.pixel_to_scan = (pixels + 15) / 16 * 16;
    s.dot_to_scan = 3 * s.pixel_to_scan;
    s.dot_to_L2L = s.dot_to_use = 3 * pixels;
    s.dot_to_host = (s.Mono_Merge || s.Mono_Discard_B) ? pixels : 3 * pixels;
    s.byte_scan_per_line = scan_bits * s.dot_to_scan / 8;
    s.byte_L2L_per_line = s.byte_use_per_line = scan_bits * s.dot_to_L2L / 8;
    s.byte_host_per_line = mode.bits * s.dot_to_host / 8;
    s.ImageClean2_VL = s.ImageClean2_Noise = mode.noise;
    IC_K1 = 4, IC_K2 = 3, IC_K3 = 7, IC_K4 = 10;
    IC_Red_threshold = IC_Green_threshold = IC_Blue_threshold = 30000;
    IC_Row = 0;

    TheScanner->L2L_Setup(p);
    s.TotalLineToSendToHost = 0x7FFFFFFF;
    s.TotalLineToReadFrScn = 0xFFFFFFF0;
    const DWORD fits = (51200 - 8) / s.byte_scan_per_line;
    s.LineToReadFrScnPB = static_cast<WORD>(fits ? fits : 1);
    const DWORD block_bytes = s.LineToReadFrScnPB * s.byte_L2L_per_line;
    const DWORD blocks = 512000 / block_bytes;
    s.LineCanStoreInBuffer = s.LineToReadFrScnPB * blocks;
    s.first_block_scan = 1;
    s.SmallDataBuffer = static_cast<LPBYTE>(
        AllocHeapBlock(Heap_Handle, 0, s.LineToReadFrScnPB * s.byte_scan_per_line + 8));
    // The stand-in device leaves the block buffer as it is: these samples stay. The work
    // per line does not depend on them, apart from the noise filter's rare corrections.
    for (DWORD i = 0; i < s.LineToReadFrScnPB * s.byte_scan_per_line; ++i)
        s.SmallDataBuffer[i] = static_cast<BYTE>(i * 7 + (i / 3) * 13);
    TheScanner->DataBuffer = static_cast<LPBYTE>(AllocRegion(nullptr, blocks * block_bytes, 0, 0));
    TheScanner->L2L_Alloc();
    s.Scan_In_Progress = 1;
    TheScanner->image_data =
        static_cast<LPBYTE>(AllocHeapBlock(Heap_Handle, 0, s.byte_L2L_per_line + 16));
}

void release()
{
    Scan_Info.Scan_In_Progress = 1;
    TheScanner->End_Scan(1);
}

void BM_HostLine(benchmark::State& state, Mode mode)
{
    PmddReadProc = instant_read;
    PmddWriteProc = instant_write;
    Heap_Handle = CreateHeap(0, 0, 0);
    TheScanner = new Scanner;
    TheUsbDriver = new UsbDriver;
    stage(mode);
    for (auto _ : state) {
        if (!TheScanner->Process_Host_Line(Current_Scanning_Param, TheScanner->image_data)) {
            state.SkipWithError("line failed");
            break;
        }
        benchmark::DoNotOptimize(TheScanner->image_data[0]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            Scan_Info.byte_host_per_line);
    release();
    delete TheScanner;
    TheScanner = nullptr;
    delete TheUsbDriver;
    TheUsbDriver = nullptr;
    FreeHeapBlock(nullptr, 0, Heap_Handle);
    Heap_Handle = nullptr;
}

}  // namespace

BENCHMARK_CAPTURE(BM_HostLine, colour_8bit_300dpi, Mode{0x13, 8, 300, false});
BENCHMARK_CAPTURE(BM_HostLine, colour_16bit_300dpi, Mode{0x13, 16, 300, false});
BENCHMARK_CAPTURE(BM_HostLine, gray_merge_300dpi, Mode{0x00, 8, 300, false});
BENCHMARK_CAPTURE(BM_HostLine, dropout_green_300dpi, Mode{0x20, 8, 300, false});
BENCHMARK_CAPTURE(BM_HostLine, one_bit_300dpi, Mode{0x00, 1, 300, false});
BENCHMARK_CAPTURE(BM_HostLine, line_sequential_300dpi, Mode{0x12, 8, 300, false});
BENCHMARK_CAPTURE(BM_HostLine, colour_8bit_600dpi_noise_filter, Mode{0x13, 8, 600, true});
BENCHMARK_CAPTURE(BM_HostLine, colour_16bit_1200dpi_noise_filter, Mode{0x13, 16, 1200, true});
