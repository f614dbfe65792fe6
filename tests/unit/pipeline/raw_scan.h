// Raw device blocks and a staged scan state for the pipeline's unit tests: the reader's
// buffers and counters set as the block planning leaves them, without a scan start.
#pragma once

#include <functional>

#include "plugin_fixture.h"
#include "scan_state.h"

// Byte `offset` of raw line `line`.
using RawValue = std::function<BYTE(DWORD line, DWORD offset)>;

// Lines whose bytes tell where they come from: line number in the high nibble, offset in
// the low one (lines and offsets below 16).
inline BYTE positional(DWORD line, DWORD offset) { return BYTE(line * 16 + offset); }

// One device block: `lines` raw lines from `first_line` on, then the 8-byte trailer with
// t0 and t1 at its offsets 4 and 5.
inline Bytes raw_block(DWORD first_line, DWORD lines, DWORD bytes_per_line, BYTE t1 = 0,
                       BYTE t0 = 0, const RawValue& value = positional)
{
    Bytes block;
    for (DWORD l = 0; l < lines; ++l)
        for (DWORD o = 0; o < bytes_per_line; ++o) block.push_back(value(first_line + l, o));
    const Bytes trailer = {0xA1, 0xA2, 0xA3, 0xA4, t0, t1, 0xA7, 0xA8};
    block.insert(block.end(), trailer.begin(), trailer.end());
    return block;
}

// The plug-in's reads as the device saw them, by length.
inline std::vector<size_t> read_lengths(const ScriptedDevice& device)
{
    std::vector<size_t> lengths;
    for (const auto& t : device.transfers())
        if (!t.write) lengths.push_back(t.bytes.size());
    return lengths;
}

class PipelineTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        scanner().usb_data_size = 51200;
    }
    void TearDown() override
    {
        scanner().Free_Scan_Buffers();
        scanner().L2L_Free();
        scanner().Zoom_Free();
        PluginTest::TearDown();
    }
};
