// The plug-in's heap calls, counted at its shim, are the same for a short and a long scan
// in every mode: no line or block of a scan allocates. The scan test program is linked
// with the shim's two allocation functions wrapped (see CMakeLists.txt).
#include <gtest/gtest.h>

#include "api/interpreter.h"
#include "host_scan.h"

namespace {

std::size_t heap_calls = 0;

}  // namespace

// The linker's names for AllocHeapBlock(HANDLE, DWORD, DWORD) and
// AllocRegion(LPVOID, DWORD, DWORD, DWORD).
extern "C" {
LPVOID __real__Z14AllocHeapBlockPvjj(HANDLE, DWORD, DWORD);
LPVOID __real__Z11AllocRegionPvjjj(LPVOID, DWORD, DWORD, DWORD);

LPVOID __wrap__Z14AllocHeapBlockPvjj(HANDLE heap, DWORD flag, DWORD size)
{
    ++heap_calls;
    return __real__Z14AllocHeapBlockPvjj(heap, flag, size);
}

LPVOID __wrap__Z11AllocRegionPvjjj(LPVOID address, DWORD size, DWORD type, DWORD protect)
{
    ++heap_calls;
    return __real__Z11AllocRegionPvjjj(address, size, type, protect);
}
}

namespace quorvel::test {
namespace {

struct Mode {
    const char* name;
    std::uint16_t dpi_main, dpi_sub;
    std::uint8_t colour, bits;
};

// 600 dpi turns the noise filter on for colour, gray and the one-bit scans made from gray;
// at 100 and 200 dpi down the page the colour rows lie between lines and are interpolated.
const Mode modes[] = {
    {"colour 8 bit", 300, 300, 0x13, 8},
    {"colour 16 bit", 300, 300, 0x13, 16},
    {"gray merged", 300, 300, 0x00, 8},
    {"gray merged 16 bit", 300, 300, 0x00, 16},
    {"drop-out", 300, 300, 0x20, 8},
    {"one bit", 300, 300, 0x00, 1},
    {"noise filter 8 bit", 600, 600, 0x13, 8},
    {"noise filter 16 bit", 600, 600, 0x13, 16},
    {"noise filter gray", 600, 600, 0x00, 8},
    {"noise filter one bit", 600, 600, 0x20, 1},
    {"planes", 300, 300, 0x12, 8},
    {"planes 16 bit", 300, 300, 0x12, 16},
    {"rows between lines", 300, 200, 0x13, 8},
    {"rows between lines 16 bit", 300, 100, 0x13, 16},
};

constexpr std::uint16_t SHORT_SCAN = 8, LONG_SCAN = 150;

class AllocationScans : public HostScanTest {
protected:
    void SetUp() override
    {
        HostScanTest::SetUp();
        ASSERT_TRUE(start()) << traffic();
    }

    // Heap calls of one whole scan, start included; -1 when the scan failed.
    long scan_calls(ScanSettings s, std::uint16_t lines)
    {
        s.length = lines;
        apply(s);
        heap_calls = 0;
        const ScanResult r = esc_g_scan();
        if (!r.failure.empty() || r.image().size() != lines * host_line_bytes(s)) {
            ADD_FAILURE() << r.failure << "\n" << traffic();
            return -1;
        }
        return static_cast<long>(heap_calls);
    }

    void expect_same_calls(const Mode& m)
    {
        SCOPED_TRACE(m.name);
        ScanSettings s;
        s.dpi_main = m.dpi_main;
        s.dpi_sub = m.dpi_sub;
        s.colour = m.colour;
        s.bits = m.bits;
        const long calls = scan_calls(s, SHORT_SCAN);
        EXPECT_GT(calls, 0) << "the counter sees no heap call";
        EXPECT_EQ(scan_calls(s, LONG_SCAN), calls);
    }
};

TEST_F(AllocationScans, FlatbedLinesDoNotAllocate)
{
    for (const Mode& m : modes) expect_same_calls(m);
}

// The device's magnifications switch on the resampling of every line.
class MagnifiedAllocationScans : public AllocationScans {
protected:
    MagnifiedAllocationScans() { config.magnification = {10100, 10100, 10100}; }
};

TEST_F(MagnifiedAllocationScans, ResampledLinesDoNotAllocate)
{
    for (const Mode& m : modes) expect_same_calls(m);
    EXPECT_EQ(Scan_Info.MSA_Correction, 1);
}

class FeederAllocationScans : public AllocationScans {
protected:
    FeederAllocationScans() { config.option = emu::OptionUnit::feeder; }
};

TEST_F(FeederAllocationScans, FeederLinesDoNotAllocate)
{
    for (std::uint8_t bits : {8, 16}) {
        SCOPED_TRACE(int(bits));
        const auto page = emu::Document::uniform({0.5f, 0.5f, 0.5f}, 8.5, 2.0);
        device().load_feeder({page, page});
        ScanSettings s;
        s.option = 1;
        s.bits = bits;
        const long calls = scan_calls(s, SHORT_SCAN);
        EXPECT_EQ(scan_calls(s, LONG_SCAN), calls);
    }
}

// The device's own parameter block selects the scan mode in which it sends one channel;
// the magnifications resample its lines.
class SingleChannelAllocationScans : public AllocationScans {
protected:
    SingleChannelAllocationScans()
    {
        config.scan_parameters = emu::default_scan_parameters();
        config.scan_parameters[27] = 1;
        config.magnification = {10100, 10100, 10100};
    }
    long single_channel_calls(std::uint16_t lines)
    {
        EXPECT_EQ(setting(0x43, {0x20}), 0x06);
        EXPECT_EQ(setting(0x41, {0, 0, 0, 0, 64, 0, std::uint8_t(lines), 0}), 0x06);
        EXPECT_EQ(setting(0x64, {0}), 0x06);
        applied = ScanSettings{};
        heap_calls = 0;
        const ScanResult r = esc_g_scan();
        EXPECT_EQ(r.failure, "") << traffic();
        EXPECT_EQ(Scan_Info.Mono_Discard_0, 1);
        EXPECT_EQ(Scan_Info.MSA_Correction, 1);
        return static_cast<long>(heap_calls);
    }
};

TEST_F(SingleChannelAllocationScans, SingleChannelLinesDoNotAllocate)
{
    const long calls = single_channel_calls(SHORT_SCAN);
    EXPECT_EQ(single_channel_calls(LONG_SCAN), calls);
}

}  // namespace
}  // namespace quorvel::test
