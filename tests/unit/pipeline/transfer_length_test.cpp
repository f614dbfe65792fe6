// The reply lengths the dispatcher checks the host's Count against before a scan mode runs.
#include <gtest/gtest.h>

#include "plugin_fixture.h"

namespace {

class TransferLength : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        Scan_Info.Scan_In_Progress = 1;
        Scan_Info.byte_host_per_line = 300;
        Scan_Info.LineToSendToHostPB = 10;
        Scan_Info.LineToSendToHostLB = 4;
        Scan_Info.TotalBlockToSendToHost = 3;
    }
};

TEST_F(TransferLength, Headers)
{
    Scan_Info.LineHandShake = 1;
    EXPECT_EQ(scanner().Scan_Transfer_Length(0x1B, 1), 4u);
    EXPECT_EQ(scanner().Scan_Transfer_Length(0x1C, 1), 14u);
    Scan_Info.LineHandShake = 0;
    EXPECT_EQ(scanner().Scan_Transfer_Length(0x1B, 1), 6u);

    // No scan and no error to report: the header call transfers nothing.
    Scan_Info.Scan_In_Progress = 0;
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
        Scan_Info.LineHandShake = c.line_mode;
        Scan_Info.Color_Line = c.color_line;
        Scan_Info.TotalBlockToSendToHost = c.blocks_left;
        Scan_Info.LineToReadFrBuffer = c.lines_announced;
        EXPECT_EQ(scanner().Scan_Transfer_Length(0x1B, 2), c.esc);
        EXPECT_EQ(scanner().Scan_Transfer_Length(0x1C, 2), c.fs);
    }
    // After the scan has ended nothing is transferred.
    Scan_Info.Scan_In_Progress = 0;
    EXPECT_EQ(scanner().Scan_Transfer_Length(0x1B, 2), 0u);
    EXPECT_EQ(scanner().Scan_Transfer_Length(0x1C, 2), 0u);
    EXPECT_EQ(scanner().Scan_Transfer_Length(0x1B, 0), 0u);
}

}  // namespace
