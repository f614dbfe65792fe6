// The reply lengths the dispatcher checks the host's Count against before a scan mode runs.
#include <gtest/gtest.h>

#include "plugin_fixture.h"
#include "scan_state.h"

namespace {

class TransferLength : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        stage_host_blocks({.blocks = 3, .block_lines = 10, .last_block_lines = 4});
        set_host_line(false, false, 300);
    }
};

TEST_F(TransferLength, Headers)
{
    set_line_mode(true);
    EXPECT_EQ(scanner().Scan_Transfer_Length(0x1B, 1), 4u);
    EXPECT_EQ(scanner().Scan_Transfer_Length(0x1C, 1), 14u);
    set_line_mode(false);
    EXPECT_EQ(scanner().Scan_Transfer_Length(0x1B, 1), 6u);

    // No scan and no error to report: the header call transfers nothing.
    set_scan_running(false);
    EXPECT_EQ(scanner().Scan_Transfer_Length(0x1B, 1), 0u);
    EXPECT_EQ(scanner().Scan_Transfer_Length(0x1C, 1), 0u);
    // A warm-up error header is sent without a running scan.
    scanner().Need_Warmup = 1;
    EXPECT_EQ(scanner().Scan_Transfer_Length(0x1B, 1), 6u);
    EXPECT_EQ(scanner().Scan_Transfer_Length(0x1C, 1), 14u);
}

TEST_F(TransferLength, DataBlocks)
{
    struct Case {
        BOOL line_mode, color_line;
        DWORD blocks_left, lines_announced;
        DWORD esc, fs;
    };
    const Case cases[] = {
        {1, 0, 3, 1, 300, 301},     // line mode: one line; FS G adds its status byte
        {1, 1, 3, 0, 100, 101},     // line-sequential planes are a third of the line
        {0, 0, 3, 10, 3000, 3001},  // block mode: ESC G as announced, FS G a full block
        {0, 0, 1, 4, 1200, 1201},   // FS G's last block is the short one
        {0, 1, 2, 10, 3000, 3001},  // line-sequential in block mode: whole lines
    };
    for (const Case& c : cases) {
        set_host_line(c.line_mode, c.color_line, 300);
        set_host_blocks_left(c.blocks_left);
        set_lines_announced(c.lines_announced);
        EXPECT_EQ(scanner().Scan_Transfer_Length(0x1B, 2), c.esc);
        EXPECT_EQ(scanner().Scan_Transfer_Length(0x1C, 2), c.fs);
    }
    // After the scan has ended nothing is transferred.
    set_scan_running(false);
    EXPECT_EQ(scanner().Scan_Transfer_Length(0x1B, 2), 0u);
    EXPECT_EQ(scanner().Scan_Transfer_Length(0x1C, 2), 0u);
    EXPECT_EQ(scanner().Scan_Transfer_Length(0x1B, 0), 0u);
}

}  // namespace
