// How many lines the device scans and in which blocks, how the host's lines are blocked,
// where the first line lies in motor steps, and the buffers that hold the blocks.
#include "device/records.h"
#include "platform/shims.h"
#include "process_state.h"
#include "scanner.h"
#include "setup/planning.h"

namespace {

constexpr DWORD USB_DATA_SIZE = 51200;            // bytes of one device read
constexpr DWORD SINGLE_MAX_BUFFER_SIZE = 512000;  // block buffer limit
constexpr DWORD HOME_TO_GLASS_STEPS = 435;        // flatbed: carriage home to the first line

DWORD round_up(DWORD value, DWORD unit) { return (value + unit - 1) / unit * unit; }

// Lines per host block. Never 0: line-sequential colour with a line counter of 1 or 2 has
// room for less than one line of three planes and still sends one line per block.
DWORD host_block_lines(const stScanning_Param& p)
{
    DWORD h;
    if (Scan_Info.LineHandShake)
        h = 1;
    else if (Scan_Info.Color_Line)
        h = 3 * p.dwA_Sub < p.LineCounter ? p.dwA_Sub : p.LineCounter / 3u;
    else
        h = p.LineCounter > p.dwA_Sub ? p.dwA_Sub : p.LineCounter;
    return h ? h : 1;
}

void plan_host_blocks(const stScanning_Param& p)
{
    stScan_Info& s = Scan_Info;
    const DWORD h = host_block_lines(p);
    s.TotalBlockToSendToHost = (p.dwA_Sub - 1) / h + 1;
    s.LineToSendToHostPB = static_cast<WORD>(h);
    s.LineToSendToHostLB = static_cast<WORD>(p.dwA_Sub % h ? p.dwA_Sub % h : h);
    s.ByteToSendToHostPB = s.LineToSendToHostPB * s.byte_host_per_line;
    s.ByteToSendToHostLB = s.LineToSendToHostLB * s.byte_host_per_line;
}

struct DeviceBlocks {
    WORD PB;  // lines in every block but the last
    WORD LB;  // lines in the last block
    DWORD blocks;
};

// A device block fits one read with its trailer and covers at most half a second of
// scanning, and always holds at least one line.
DeviceBlocks plan_device_blocks(Scanner& scanner, DWORD total_lines)
{
    const DWORD b = Scan_Info.byte_scan_per_line;
    const DWORD u = scanner.usb_data_size;
    DWORD pb;
    if (b > u - block_trailer::SIZE)
        pb = 1;
    else
        pb = b ? (u - block_trailer::SIZE) / b : total_lines;
    if (pb > total_lines) pb = total_lines;
    const DWORD half_second = Get_Line_Per_500ms(Scan_Info.Acc_Time);
    if (half_second < pb) pb = half_second;
    if (pb == 0) pb = 1;

    DeviceBlocks plan;
    plan.PB = static_cast<WORD>(pb);
    plan.LB = static_cast<WORD>(total_lines % pb ? total_lines % pb : pb);
    plan.blocks = (total_lines - 1) / pb + 1;
    return plan;
}

void plan_scan_blocks(Scanner& scanner)
{
    stScan_Info& s = Scan_Info;
    const DeviceBlocks plan = plan_device_blocks(scanner, s.TotalLineToReadFrScn);
    s.LineToReadFrScnPB = plan.PB;
    s.LineToReadFrScnLB = plan.LB;
    s.TotalBlockToReadFrScn = plan.blocks;
    s.ByteToReadFrScnPB = plan.PB * s.byte_scan_per_line;
    s.ByteToReadFrScnLB = plan.LB * s.byte_scan_per_line;
    s.ByteToSaveFrScnPB = plan.PB * s.byte_L2L_per_line;
    s.ByteToSaveFrScnLB = plan.LB * s.byte_L2L_per_line;
}

[[nodiscard]] BOOL allocate_small_buffer()
{
    stScan_Info& s = Scan_Info;
    const DWORD size =
        (s.TotalBlockToReadFrScn == 1 ? s.ByteToReadFrScnLB : s.ByteToReadFrScnPB) + block_trailer::SIZE;
    s.SmallDataBuffer = static_cast<LPBYTE>(AllocHeapBlock(Heap_Handle, 0, size));
    return s.SmallDataBuffer != nullptr;
}

// Whole device blocks of aligned lines, at most SINGLE_MAX_BUFFER_SIZE bytes, retried once
// at half that limit. One block always fits, however long its lines.
[[nodiscard]] BOOL allocate_block_buffer(Scanner& scanner)
{
    stScan_Info& s = Scan_Info;
    DWORD max_buffer_size = SINGLE_MAX_BUFFER_SIZE;
    for (int attempt = 0; attempt < 2; ++attempt, max_buffer_size /= 2) {
        DWORD block_can_store =
            s.ByteToSaveFrScnPB ? max_buffer_size / s.ByteToSaveFrScnPB : s.TotalBlockToReadFrScn;
        if (block_can_store > s.TotalBlockToReadFrScn) block_can_store = s.TotalBlockToReadFrScn;
        if (block_can_store == 0) block_can_store = 1;
        s.LineCanStoreInBuffer = s.LineToReadFrScnPB * block_can_store;
        scanner.DataBuffer =
            static_cast<LPBYTE>(AllocRegion(nullptr, block_can_store * s.ByteToSaveFrScnPB, 0, 0));
        if (scanner.DataBuffer) return 1;
    }
    return 0;
}

void release_heap_block(LPBYTE& block)
{
    if (block) FreeHeapBlock(Heap_Handle, 0, block);
    block = nullptr;
}

// The motor moves in whole steps, and bTgRn steps carry bTgSn lines: the skip covers the
// whole groups of lines before the area, and the lines of the group the area starts in
// are read and dropped before the first line the image uses.
DWORD whole_group_steps(const stScanning_Param& p) { return p.dwS_Sub / p.bTgSn * p.bTgRn; }

void drop_lines_before_start(const stScanning_Param& p)
{
    const WORD lines = static_cast<WORD>(p.dwS_Sub % p.bTgSn);
    if (lines == 0) return;
    L2L_Info.bDiscard_Line = 1;
    L2L_Info.wDiscard_Line_no = static_cast<WORD>(L2L_Info.wDiscard_Line_no + lines);
    L2L_Info.Total_L2L_Line_no = static_cast<WORD>(L2L_Info.Total_L2L_Line_no + lines);
}

// Nothing of a failed plan stays allocated.
[[nodiscard]] BOOL refuse_plan(bool feeder)
{
    release_heap_block(Scan_Info.SmallDataBuffer);
    if (feeder) release_heap_block(Scan_Info.ADF_DataBuffer);
    Interpreter_Error = iecNotAllocateMemory;
    return 0;
}

}  // namespace

void Scanner::Set_Usb_Data_Size() { usb_data_size = USB_DATA_SIZE; }

WORD Get_Line_Per_500ms(DWORD Acc_Time)
{
    if (Acc_Time == 0) return 500;
    const DWORD lines = 500000 / Acc_Time;
    return static_cast<WORD>(lines > 65535 ? 65535 : lines);
}

BOOL Scanner::Plan_Blocks(const stScanning_Param& Scanning_Param)
{
    const stScanning_Param& p = Scanning_Param;
    stScan_Info& s = Scan_Info;
    const DWORD sn = p.bTgSn;
    const DWORD rn = p.bTgRn;

    if (p.Shading_Mode & 0x08) {
        const DWORD skip = rn * p.dwS_Sub / sn;
        s.StepToSkip = skip > HOME_TO_GLASS_STEPS ? 0 : HOME_TO_GLASS_STEPS - skip;
    } else {
        s.StepToSkip = HOME_TO_GLASS_STEPS + whole_group_steps(p);
        drop_lines_before_start(p);
    }

    const DWORD t = L2L_Info.Total_L2L_Line_no + p.dwA_Sub;
    s.TotalLineToReadFrScn = round_up(t, sn);
    s.ExtraLine = s.TotalLineToReadFrScn - t;
    s.TotalLineToSendToHost = p.dwA_Sub;
    plan_host_blocks(p);
    return 1;
}

// A feeder page: the skip covers the whole groups of lines before the area plus the two line
// periods the device stages the page by, the lines of the group the area starts in are read
// and dropped, and the device reads past the page's length by the extra lines of the scan
// start, rounded up to a whole group.
BOOL Scanner::Adf_Plan_Blocks(const stScanning_Param& Scanning_Param)
{
    const stScanning_Param& p = Scanning_Param;
    stScan_Info& s = Scan_Info;
    const DWORD sn = p.bTgSn;
    const DWORD rn = p.bTgRn;
    if (p.Shading_Mode & 0x08) {
        s.StepToSkip = 0;
    } else {
        s.StepToSkip = whole_group_steps(p) + 2 * rn;
        drop_lines_before_start(p);
    }
    const DWORD l2l = L2L_Info.Total_L2L_Line_no;

    s.ExtraLine = 0;
    s.TotalLineToReadFrScn = l2l + p.dwA_Sub;
    const DWORD t = l2l + p.dwA_Sub_ADF;
    Transfer_Info.TotalLineToReadFrScn = round_up(t, sn);
    Transfer_Info.ExtraLine = Transfer_Info.TotalLineToReadFrScn - t;
    s.TotalLineToSendToHost = p.dwA_Sub;
    Transfer_Info.TotalLineToSendToApp = l2l + p.dwA_Sub;
    plan_host_blocks(p);
    Transfer_Info.ADF_Motor_Rn = p.bTgRn;
    Transfer_Info.ADF_Motor_Sn = p.bTgSn;
    return 1;
}

BOOL Scanner::Plan_Buffers()
{
    plan_scan_blocks(*this);
    if (!allocate_small_buffer() || !allocate_block_buffer(*this)) return refuse_plan(false);
    Scan_Info.LineLeftInBuffer = 0;
    return 1;
}

BOOL Scanner::Adf_Plan_Buffers()
{
    stScan_Info& s = Scan_Info;
    plan_scan_blocks(*this);

    const DeviceBlocks page = plan_device_blocks(*this, Transfer_Info.TotalLineToReadFrScn);
    Transfer_Info.LineToReadFrScnPB = page.PB;
    Transfer_Info.LineToReadFrScnLB = page.LB;
    Transfer_Info.TotalBlockToReadFrScn = page.blocks;
    Transfer_Info.TotalBlockToSendToApp = s.TotalBlockToReadFrScn;
    Transfer_Info.ByteToReadFrScnPB = page.PB * s.byte_scan_per_line;
    Transfer_Info.ByteToReadFrScnLB = page.LB * s.byte_scan_per_line;

    if (!allocate_small_buffer()) return refuse_plan(false);
    s.ADF_DataBuffer = static_cast<LPBYTE>(
        AllocHeapBlock(Heap_Handle, 0, Transfer_Info.ByteToReadFrScnPB + block_trailer::SIZE));
    if (!s.ADF_DataBuffer || !allocate_block_buffer(*this)) return refuse_plan(true);
    s.LineLeftInBuffer = 0;
    return 1;
}
