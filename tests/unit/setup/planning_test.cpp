// Device blocks, host blocks, the skip to the first line and the block buffers.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "plugin_fixture.h"
#include "scan_state.h"
#include "sanitizer.h"
#include "setup/planning.h"
#include "setup_script.h"

namespace {

// One plan for the flatbed. The lines to read are the area, the row distance and the dropped
// lines, rounded up to a multiple of sn, and extra is what the rounding added: 3508 + 12 = 3520
// becomes 3522, so 2.
struct BlockCase {
    const char* name;
    // Record and scan state.
    DWORD dwS_Sub, dwA_Sub;
    WORD line_counter;
    // 0x08 turns the skip round: it is taken off the home distance of 435 steps instead of being
    // added.
    BYTE shading;
    BYTE sn, rn;
    WORD l2l_lines;
    BOOL color_line;
    DWORD byte_host;
    // Plan.
    DWORD total_lines, extra;
    DWORD host_blocks;
    WORD host_pb, host_lb;
    DWORD step_to_skip;
    WORD dropped = 0;  // lines read and dropped before the area's first line
};

// The skip is dwS_Sub * rn / sn steps: 300 * 8 / 3 = 800 on top of 435. A start at 35 with 3:16
// holds eleven whole groups of 3 lines, so 11 * 16 = 176 steps are skipped and 2 lines dropped.
// Inverted, 100 lines take off 266 steps, and no lines are dropped. 188 lines would take off 501,
// more than the 435 there are, so the result is held at 0.
const BlockCase block_cases[] = {
    {"line mode: one line per block", 0, 3508, 0, 0, 3, 8, 12, 0, 7650, 3522, 2, 3508, 1, 1, 435},
    {"block mode, last block shorter", 0, 250, 100, 0, 3, 8, 0, 0, 2550, 252, 2, 3, 100, 50, 435},
    {"block mode, counter above the area", 0, 50, 200, 0, 1, 4, 0, 0, 2550, 50, 0, 1, 50, 50, 435},
    {"rounded to whole motor ratios", 0, 100, 100, 0, 3, 8, 12, 0, 100, 114, 2, 1, 100, 100, 435},
    {"line-sequential colour: a block holds counter / 3 lines", 0, 1000, 30, 0, 3, 8, 0, 1, 7650,
     1002, 2, 100, 10, 10, 435},
    {"line-sequential colour, area below a third of the counter", 0, 20, 90, 0, 3, 8, 0, 1, 7650,
     21, 1, 1, 20, 20, 435},
    {"line-sequential colour, counter 2: still a line per block", 0, 7, 2, 0, 3, 8, 0, 1, 7650, 9,
     2, 7, 1, 1, 435},
    {"line-sequential colour, counter 1", 0, 7, 1, 0, 3, 8, 0, 1, 7650, 9, 2, 7, 1, 1, 435},
    {"skip added to the home distance", 300, 100, 0, 0, 3, 8, 0, 0, 10, 102, 2, 100, 1, 1,
     435 + 800},
    {"a start inside a group of lines: its whole groups skipped, the rest dropped", 35, 100, 0, 0,
     3, 16, 0, 0, 10, 102, 0, 100, 1, 1, 435 + 176, 2},
    {"inverted skip", 100, 100, 0, 0x08, 3, 8, 0, 0, 10, 102, 2, 100, 1, 1, 435 - 266},
    {"inverted skip beyond home is 0", 188, 100, 0, 0x08, 3, 8, 0, 0, 10, 102, 2, 100, 1, 1, 0},
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class BlockPlan : public PluginTest, public ::testing::WithParamInterface<BlockCase> {};

}  // namespace

TEST_P(BlockPlan, FlatbedLinesHostBlocksAndSkip)
{
    const BlockCase& c = GetParam();
    stScanning_Param p{};
    p.dwS_Sub = c.dwS_Sub;
    p.dwA_Sub = c.dwA_Sub;
    p.LineCounter = c.line_counter;
    p.Shading_Mode = c.shading;
    p.bTgSn = c.sn;
    p.bTgRn = c.rn;
    set_row_distance_lines(c.l2l_lines);
    // A line counter of 0 stands for line mode, in which each host block is a single line.
    set_host_line(c.line_counter == 0, c.color_line, c.byte_host);

    EXPECT_EQ(scanner().Plan_Blocks(p), 1);
    const stScan_Info& s = Scan_Info;
    EXPECT_EQ(s.TotalLineToReadFrScn, c.total_lines);
    EXPECT_EQ(s.ExtraLine, c.extra);
    EXPECT_EQ(s.TotalLineToSendToHost, c.dwA_Sub);
    EXPECT_EQ(s.TotalBlockToSendToHost, c.host_blocks);
    EXPECT_EQ(s.LineToSendToHostPB, c.host_pb);
    EXPECT_EQ(s.LineToSendToHostLB, c.host_lb);
    EXPECT_EQ(s.ByteToSendToHostPB, c.host_pb * c.byte_host);
    EXPECT_EQ(s.ByteToSendToHostLB, c.host_lb * c.byte_host);
    EXPECT_EQ(s.StepToSkip, c.step_to_skip);
    EXPECT_EQ(L2L_Info.wDiscard_Line_no, c.dropped);
    // The dropped lines are counted into the alignment lines too, so the start at 35 ends with a
    // total of 2 although its row distance is 0.
    EXPECT_EQ(L2L_Info.Total_L2L_Line_no, c.l2l_lines + c.dropped);
}

INSTANTIATE_TEST_SUITE_P(Plans, BlockPlan, ::testing::ValuesIn(block_cases));

TEST_F(PluginTest, FeederPlanReadsPastThePageAndSkipsFromTheFeederWindow)
{
    stScanning_Param p{};
    p.dwS_Sub = 100;
    p.dwA_Sub = 6600;
    p.dwA_Sub_ADF = 6600 + 180;
    p.LineCounter = 255;
    p.bTgSn = 2;
    p.bTgRn = 1;
    set_row_distance_lines(25);
    set_host_line(false, false, 15300);

    EXPECT_EQ(scanner().Adf_Plan_Blocks(p), 1);
    EXPECT_EQ(Scan_Info.TotalLineToReadFrScn, 6625u);  // not rounded
    EXPECT_EQ(Scan_Info.ExtraLine, 0u);
    // The feeder scan is planned from dwA_Sub_ADF: 6780 + 25 = 6805, rounded up to 6806 for sn 2.
    // The page's own count above stays as it is.
    EXPECT_EQ(Transfer_Info.TotalLineToReadFrScn, 6806u);
    EXPECT_EQ(Transfer_Info.ExtraLine, 1u);
    EXPECT_EQ(Scan_Info.TotalLineToSendToHost, 6600u);
    EXPECT_EQ(Transfer_Info.TotalLineToSendToApp, 6625u);
    // 25 blocks of 255 lines cover 6375 of the 6600, which leaves 225 for the last one.
    EXPECT_EQ(Scan_Info.TotalBlockToSendToHost, 26u);
    EXPECT_EQ(Scan_Info.LineToSendToHostPB, 255);
    EXPECT_EQ(Scan_Info.LineToSendToHostLB, 225);
    EXPECT_EQ(Scan_Info.ByteToSendToHostLB, 225u * 15300);
    EXPECT_EQ(Transfer_Info.ADF_Motor_Rn, 1);
    EXPECT_EQ(Transfer_Info.ADF_Motor_Sn, 2);
    // 100 lines at 1 step for 2 lines are 50 steps, added to the feeder's own distance of 2.
    // Inverted, 50 would come off those 2, so the next check expects 0.
    EXPECT_EQ(Scan_Info.StepToSkip, 50u + 2);

    p.Shading_Mode = 0x08;
    scanner().Adf_Plan_Blocks(p);
    EXPECT_EQ(Scan_Info.StepToSkip, 0u);

    // Line 101 lies inside a group of two lines per step: 50 steps, then a line dropped.
    p.Shading_Mode = 0;
    p.dwS_Sub = 101;
    set_alignment_plan(25);
    scanner().Adf_Plan_Blocks(p);
    EXPECT_EQ(Scan_Info.StepToSkip, 50u + 2);
    EXPECT_EQ(L2L_Info.wDiscard_Line_no, 1);
    // 6600 lines of the page, 25 of row distance and the one dropped.
    EXPECT_EQ(Transfer_Info.TotalLineToSendToApp, 6626u);
}

// The result is 500000 / line time, rounded down and held to 65535, the most a WORD can take: 3072
// gives 162. A line time of 0 gives 500 instead of a division by zero, and above 500000 the result
// is 0, which the block plan has to raise to one line.
TEST_F(PluginTest, LinesPerHalfSecond)
{
    EXPECT_EQ(Get_Line_Per_500ms(0), 500);
    EXPECT_EQ(Get_Line_Per_500ms(1), 65535);
    EXPECT_EQ(Get_Line_Per_500ms(3072), 162);
    EXPECT_EQ(Get_Line_Per_500ms(500000), 1);
    EXPECT_EQ(Get_Line_Per_500ms(500001), 0);
}

namespace {

// pb and lb are the lines of a device block and of the last block, and blocks is how many cover
// total_lines. block_can_store is the number of blocks the aligned buffer holds, never more than
// the scan has.
struct BufferCase {
    const char* name;
    DWORD total_lines;
    DWORD byte_scan, byte_L2L;
    DWORD acc_time;
    WORD pb, lb;
    DWORD blocks;
    DWORD block_can_store;
};

// 3522 lines in blocks of 6 are exactly 587, so the last block is a full one and not an empty one.
// 20 lines make 4 blocks with 2 lines in the last. With a line time of 25000 the limit is 500000 /
// 25000 = 20 lines, although far more would fit by size.
const BufferCase buffer_cases[] = {
    {"colour 8 bit, 2560 scan pixels", 3522, 7680, 7650, 3072, 6, 6, 587, 11},
    {"fewer blocks than the buffer holds", 20, 7680, 7650, 3072, 6, 2, 4, 4},
    {"total below a block: one block of all lines", 5, 7680, 7650, 3072, 5, 5, 1, 1},
    {"a line longer than one read: one line per block", 1000, 61440, 61200, 8448, 1, 1, 1000, 8},
    {"half a second limits the block", 1000, 100, 100, 25000, 20, 20, 50, 50},
    {"line time above half a second: still a line per block", 10, 100, 100, 600000, 1, 1, 10, 10},
};

void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class BufferPlan : public PluginTest, public ::testing::WithParamInterface<BufferCase> {};

}  // namespace

TEST_P(BufferPlan, DeviceBlocksAndBuffers)
{
    const BufferCase& c = GetParam();
    const stScan_Info& s = Scan_Info;
    set_raw_lines({c.total_lines, 0, c.byte_scan, c.byte_L2L, c.acc_time});
    set_lines_left_in_buffer(7);  // from an earlier scan: the plan empties the buffer
    scanner().Set_Usb_Data_Size();

    ASSERT_EQ(scanner().Plan_Buffers(), 1);
    EXPECT_EQ(s.LineToReadFrScnPB, c.pb);
    EXPECT_EQ(s.LineToReadFrScnLB, c.lb);
    EXPECT_EQ(s.TotalBlockToReadFrScn, c.blocks);
    EXPECT_EQ(s.ByteToReadFrScnPB, c.pb * c.byte_scan);
    EXPECT_EQ(s.ByteToReadFrScnLB, c.lb * c.byte_scan);
    EXPECT_EQ(s.ByteToSaveFrScnPB, c.pb * c.byte_L2L);
    EXPECT_EQ(s.ByteToSaveFrScnLB, c.lb * c.byte_L2L);
    EXPECT_EQ(s.LineCanStoreInBuffer, c.pb * c.block_can_store);
    EXPECT_EQ(s.LineLeftInBuffer, 0u);
    ASSERT_NE(s.SmallDataBuffer, nullptr);
    ASSERT_NE(scanner().DataBuffer, nullptr);
    // The staging buffer needs 8 bytes beyond the largest block read. The usable size may exceed
    // what was requested, so these are lower bounds.
    EXPECT_GE(malloc_usable_size(s.SmallDataBuffer),
              (c.blocks == 1 ? c.lb : c.pb) * c.byte_scan + 8);
    EXPECT_GE(malloc_usable_size(scanner().DataBuffer), c.block_can_store * c.pb * c.byte_L2L);
    EXPECT_EQ(Interpreter_Error, iecNoErr);
    setup_script::release_plan();
}

INSTANTIATE_TEST_SUITE_P(Plans, BufferPlan, ::testing::ValuesIn(buffer_cases));

TEST_F(PluginTest, FeederBuffersPlanThePageAndTheScanSeparately)
{
    const stScan_Info& s = Scan_Info;
    // The first count is the page, the second the longer feeder scan. At 3 lines a block they give
    // 2209 blocks with 1 line in the last, and 2269 with 2 in the last.
    set_raw_lines({6625, 6806, 15312, 15300, 3136});
    scanner().Set_Usb_Data_Size();

    ASSERT_EQ(scanner().Adf_Plan_Buffers(), 1);
    EXPECT_EQ(s.LineToReadFrScnPB, 3);
    EXPECT_EQ(s.LineToReadFrScnLB, 1);
    EXPECT_EQ(s.TotalBlockToReadFrScn, 2209u);
    EXPECT_EQ(Transfer_Info.LineToReadFrScnPB, 3);
    EXPECT_EQ(Transfer_Info.LineToReadFrScnLB, 2);
    EXPECT_EQ(Transfer_Info.TotalBlockToReadFrScn, 2269u);
    EXPECT_EQ(Transfer_Info.TotalBlockToSendToApp, 2209u);
    EXPECT_EQ(Transfer_Info.ByteToReadFrScnPB, 45936u);
    EXPECT_EQ(Transfer_Info.ByteToReadFrScnLB, 30624u);
    EXPECT_EQ(s.ByteToSaveFrScnPB, 45900u);
    // 11 blocks of 45900 bytes, at 3 lines each.
    EXPECT_EQ(s.LineCanStoreInBuffer, 33u);
    ASSERT_NE(s.ADF_DataBuffer, nullptr);
    EXPECT_GE(malloc_usable_size(s.ADF_DataBuffer), 45936u + 8);
    EXPECT_GE(malloc_usable_size(s.SmallDataBuffer), 45936u + 8);
    setup_script::release_plan();
}

// Allocation failures are produced in a child process whose address space is capped just
// above what it already uses; the sanitizers' shadow memory does not survive such a cap.
#if QUORVEL_ASAN
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "address-space cap conflicts with the sanitizer"
#else
// An expression that does nothing, so that the macro is followed by a semicolon in both builds.
// The other form returns from the test.
#define SKIP_UNDER_SANITIZER() (void)0
#endif

namespace {

// Heap allocations go to the arena only and the address space is closed; then whatever the
// arena still has free (earlier tests leave some) is taken, so that exactly the PRESERVE
// bytes reserved before remain. Allocations beyond those bytes fail.
void cap_address_space(std::size_t preserve)
{
    // Without mmap, large requests also come from the arena. The high trim threshold keeps the
    // memory freed at the end in the process instead of handing it back to the system, where the
    // cap would put it out of reach.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    // Reserved before the size is read, so the cap includes it. volatile keeps the compiler from
    // removing an allocation that is never used.
    void* volatile reserve = std::malloc(preserve);
    long pages = 0;
    // The first number in statm is the size of the address space in pages. Taken as the limit, it
    // leaves no room to grow.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    setrlimit(RLIMIT_AS, &limit);
    // From 256 MB down to 16 bytes, each size is taken until it fails, so smaller gaps are filled
    // after the larger ones. The blocks are kept on purpose; the child process ends soon after.
    for (std::size_t size = std::size_t{1} << 28; size >= 16; size /= 2) {
        void* volatile taken = std::malloc(size);
        while (taken) taken = std::malloc(size);
    }
    // Last, so that this is the memory the plan finds.
    std::free(reserve);
}

// The same line count for flatbed and feeder. At 7680 bytes and a line time of 3072 a device block
// holds 6 lines, so only the aligned line length decides how large the block buffer gets.
void plan_state(DWORD byte_L2L)
{
    set_raw_lines({3522, 3522, 7680, byte_L2L, 3072});
}

}  // namespace

// The staging buffer takes 46088 bytes and 5 blocks take 229500, which fits into 300000; 11 blocks
// need 504900. The retry therefore ends with 5 * 6 = 30 lines.
TEST_F(PluginTest, BlockBufferRetriedAtHalfTheLimit)
{
    SKIP_UNDER_SANITIZER();
    plan_state(7650);
    // Room for the block staging buffer and 5 blocks of 45900 bytes, not for 11.
    EXPECT_EXIT(
        {
            cap_address_space(300000);
            const BOOL ok = scanner().Plan_Buffers();
            std::_Exit(ok && Scan_Info.LineCanStoreInBuffer == 30 && scanner().DataBuffer ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The bytes in use are read after the cap, so what the cap itself took counts on both sides and
// only the plan's own allocations can make a difference. Each plan runs in its own child, because
// the lowered limit cannot simply be undone.
TEST_F(PluginTest, FailedPlanReleasesWhatItAllocated)
{
    SKIP_UNDER_SANITIZER();
    // Aligned lines of 64 MB leave no room for a single device block: the plan fails after
    // the staging buffers are allocated, and those must go again.
    for (BOOL feeder : {0, 1}) {
        SCOPED_TRACE(feeder ? "feeder" : "flatbed");
        plan_state(64u << 20);
        EXPECT_EXIT(
            {
                cap_address_space(1 << 20);
                const std::size_t before = mallinfo2().uordblks;
                const BOOL ok = feeder ? scanner().Adf_Plan_Buffers()
                                       : scanner().Plan_Buffers();
                const bool released = mallinfo2().uordblks == before &&
                                      !Scan_Info.SmallDataBuffer && !Scan_Info.ADF_DataBuffer &&
                                      !scanner().DataBuffer;
                std::_Exit(!ok && released && Interpreter_Error == iecNotAllocateMemory ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}
