// Raw device blocks: read in pieces the transport accepts, compacted to the width the
// pipeline works on, staged in DataBuffer and handed out one line at a time. The feeder
// reader also follows the page end the device reports in the block trailers.
#include "device/commands.h"
#include "device/records.h"
#include "platform/shims.h"
#include "process_state.h"
#include "scanner.h"

namespace {

void compact_lines(LPBYTE data, DWORD lines, DWORD byte_to_read, DWORD byte_to_store)
{
    if (byte_to_read == byte_to_store) return;
    for (DWORD i = 1; i < lines; ++i)
        CopyBytes(data + i * byte_to_store, data + i * byte_to_read, byte_to_store);
}

// One device block: never more than usb_data_size bytes per read request.
[[nodiscard]] BOOL read_chunked(Scanner& scanner, LPBYTE data, DWORD bytes)
{
    const DWORD piece = scanner.usb_data_size;
    while (bytes > piece) {
        if (!scanner.ReadScanner(data, piece)) return 0;
        data += piece;
        bytes -= piece;
    }
    return scanner.ReadScanner(data, bytes);
}

}  // namespace

BOOL Scanner::Read_Scan_Block(LPBYTE block, DWORD line_to_read, DWORD byte_to_read,
                              DWORD byte_to_store)
{
    const DWORD block_bytes = line_to_read * byte_to_read + block_trailer::SIZE;
    if (!read_chunked(*this, block, block_bytes)) return 0;
    const Block_Trailer t = Trailer_Of(block, block_bytes);
    compact_lines(block, line_to_read, byte_to_read, byte_to_store);
    // Latched until the next scan start: a refill reads blocks ahead of the host.
    if (t.t1 & block_trailer::CANCEL) Cancel_Request = 1;
    return 1;
}

namespace {

using BlockReader = BOOL (Scanner::*)(LPBYTE, DWORD, DWORD, DWORD);

// Shared by both sources: the first call of a scan starts the count of lines still to come
// from the device, and an empty buffer is filled with as many whole device blocks as it
// holds. The host is asked before every block but the scan's first.
[[nodiscard]] BOOL refill(Scanner& scanner, DWORD& remaining, BlockReader read_block)
{
    bool first_block = false;
    if (Scan_Info.first_block_scan) {
        remaining = Scan_Info.TotalLineToReadFrScn;
        Scan_Info.first_block_scan = 0;
        first_block = true;
    }
    if (Scan_Info.LineLeftInBuffer != 0) return 1;

    const DWORD line_bytes = Scan_Info.byte_L2L_per_line;
    Scan_Info.LineReadFrBuffer = 0;
    DWORD n = Scan_Info.LineCanStoreInBuffer < remaining ? Scan_Info.LineCanStoreInBuffer
                                                         : remaining;
    while (n > 0 && remaining > 0) {
        const DWORD k = Scan_Info.LineToReadFrScnPB < n ? Scan_Info.LineToReadFrScnPB : n;
        if (!first_block && PreBufferReadProc && !PreBufferReadProc(static_cast<long>(k))) {
            Interpreter_Error = iecCancelScan;
            static_cast<void>(scanner.Cancel_Device_Scan());  // cancelled whatever it answers
            return 0;
        }
        first_block = false;
        if (!(scanner.*read_block)(Scan_Info.SmallDataBuffer, k, Scan_Info.byte_scan_per_line,
                                   line_bytes))
            return 0;
        CopyBytes(scanner.DataBuffer + Scan_Info.LineLeftInBuffer * line_bytes,
                  Scan_Info.SmallDataBuffer, k * line_bytes);
        Scan_Info.LineLeftInBuffer += k;
        n -= k;
        remaining -= k;
    }
    return 1;
}

}  // namespace

BOOL Scanner::Fill_Data_Buffer()
{
    DWORD& remaining = plugin_globals.scan_read.flatbed_lines_remaining;
    if (!refill(*this, remaining, &Scanner::Read_Scan_Block)) return 0;

    // The lines the device total was rounded up by are read and dropped as soon as only
    // they remain, so the device finishes its last block.
    if (Scan_Info.ExtraLine > 0 && remaining > 0 && remaining <= Scan_Info.ExtraLine) {
        while (remaining > 0) {
            const DWORD k = Scan_Info.LineToReadFrScnPB < remaining ? Scan_Info.LineToReadFrScnPB
                                                                    : remaining;
            if (!Read_Scan_Block(Scan_Info.SmallDataBuffer, k, Scan_Info.byte_scan_per_line,
                                 Scan_Info.byte_L2L_per_line))
                return 0;
            remaining -= k;
        }
    }
    return 1;
}

BOOL Scanner::ADF_Fill_Data_Buffer()
{
    return refill(*this, plugin_globals.scan_read.feeder_lines_remaining,
                  &Scanner::ADF_Read_Scan_Block);
}

LPBYTE Scanner::Take_Scan_Line(BOOL bADF_Scan)
{
    if (!(bADF_Scan == 1 ? ADF_Fill_Data_Buffer() : Fill_Data_Buffer())) return nullptr;
    // Asked for more lines than the device sends: there is no line to hand out.
    if (Scan_Info.LineLeftInBuffer == 0) return nullptr;
    LPBYTE line = DataBuffer + Scan_Info.LineReadFrBuffer * Scan_Info.byte_L2L_per_line;
    Scan_Info.LineLeftInBuffer -= 1;
    Scan_Info.LineReadFrBuffer += 1;
    return line;
}

BOOL Scanner::Get_Scan_Line(LPBYTE Line, BOOL bADF_Scan)
{
    const BYTE* raw = Take_Scan_Line(bADF_Scan);
    if (!raw) return 0;
    CopyBytes(Line, raw, Scan_Info.byte_L2L_per_line);
    return 1;
}

[[nodiscard]] BOOL Drain_Scan_Lines(Scanner& scanner, BOOL bADF_Scan)
{
    const ScanReadProgress& progress = plugin_globals.scan_read;
    const DWORD& remaining =
        bADF_Scan == 1 ? progress.feeder_lines_remaining : progress.flatbed_lines_remaining;
    if (Scan_Info.first_block_scan) return 1;  // nothing was read, nothing is owed
    while (remaining > 0) {
        Scan_Info.LineLeftInBuffer = 0;
        if (!(bADF_Scan == 1 ? scanner.ADF_Fill_Data_Buffer() : scanner.Fill_Data_Buffer()))
            return 0;
    }
    Scan_Info.LineLeftInBuffer = 0;
    return 1;
}

BOOL Scanner::ADF_Read_Scan_Block(LPBYTE block, DWORD line_to_read, DWORD byte_to_read,
                                  DWORD byte_to_store)
{
    stTransfer_Info& T = Transfer_Info;
    const DWORD S = T.TotalLineToSendToApp;
    DWORD& c = T.CurrentSendLineToApp;
    LPBYTE staging = Scan_Info.ADF_DataBuffer;
    T.bDiscardData = 0;
    bool last = false;
    bool stop_device = false;

    for (;;) {
        DWORD n = T.LineToReadFrScnPB;
        if (T.CurrentReadLineFrScn + n > T.TotalLineToReadFrScn)
            n = T.TotalLineToReadFrScn - T.CurrentReadLineFrScn;
        // A full block can be the device's last too; after it the device has stopped.
        if (T.CurrentReadLineFrScn + n >= T.TotalLineToReadFrScn) last = true;
        const DWORD use = T.bDiscardData ? 0 : (n < line_to_read ? n : line_to_read);
        const DWORD len = use * byte_to_read + block_trailer::SIZE;

        Block_Trailer t{0, 0};
        if (!T.FillData || T.bDiscardData) {
            const DWORD block_bytes = n * byte_to_read + block_trailer::SIZE;
            if (!read_chunked(*this, staging, block_bytes)) return 0;
            t = Trailer_Of(staging, block_bytes);
        }
        if (T.Include_Step == 0 && (t.t1 & block_trailer::PAGE_END)) {
            T.Include_Step = t.page_end_steps();
            // A line the trailing edge passes in its middle still shows paper: round up.
            T.Include_Line = static_cast<WORD>(
                (DWORD{T.Include_Step} * T.ADF_Motor_Sn + T.ADF_Motor_Rn - 1) / T.ADF_Motor_Rn);
        }
        if (!T.FillData && !T.bDiscardData) {
            if (!Cancel_Request) Cancel_Request = (t.t1 & block_trailer::CANCEL) ? 1 : 0;
            if (!Error_Request && !(t.t1 & block_trailer::PAGE_END))
                Error_Request = (t.t1 & block_trailer::ERROR) ? 1 : 0;
        }

        if (T.Include_Line == 0) {
            if (c < S) {
                c += use;
                T.CurrentReadLineFrScn += n;
                CopyBytes(block, staging, len);
                if (c == S && T.CurrentReadLineFrScn < T.TotalLineToReadFrScn) {
                    T.bDiscardData = 1;
                    continue;
                }
                break;
            }
            T.CurrentReadLineFrScn += n;
            if (T.CurrentReadLineFrScn >= T.TotalLineToReadFrScn) break;
            continue;
        }

        if (c >= S) {
            T.CurrentReadLineFrScn += n;
            if (T.CurrentReadLineFrScn >= T.TotalLineToReadFrScn) break;
            continue;
        }
        if (c >= T.Include_Line) {
            // Past the page end: the block is white and the device can stop.
            T.CurrentReadLineFrScn += n;
            c = S < c + n ? S : c + use;
            for (DWORD i = 0; i < len; ++i) block[i] = 0xFF;
            T.FillData = 1;
            if (T.SendStopCmd) break;
            stop_device = true;
            break;
        }
        // The page end lies in or after this block: its lines up to the end are kept.
        const DWORD k = T.Include_Line - c;
        T.CurrentReadLineFrScn += n;
        for (DWORD i = 0; i < len; ++i) block[i] = 0xFF;
        DWORD keep = n < k ? n : k;
        if (S - c < keep) keep = S - c;
        if (line_to_read < keep) keep = line_to_read;  // never past the caller's block
        CopyBytes(block, staging, keep * byte_to_read);
        if (c + n < S) {
            c = c + n;
            SleepMs(100);
        } else {
            c = S;
        }
        if (c != S) {
            if (c < T.Include_Line) break;
            T.FillData = 1;
        }
        if (T.SendStopCmd) continue;
        stop_device = true;
        break;
    }

    if (stop_device) {
        BYTE command = 0;
        if (Scan_Info.ADF_Carriage_Back)
            command = CANCEL_SCAN_CMD;
        else if (!last)
            command = STOP_SCAN_CMD;
        if (command) {
            if (!DeviceCommand(command, 0)) return 0;
            SleepMs(50);
            BYTE ignored = 0;
            // Its answer only keeps the stream in step; the page's lines are all read.
            static_cast<void>(ReadScanner(&ignored, 1));
        }
        T.SendStopCmd = 1;
    }

    compact_lines(block, line_to_read, byte_to_read, byte_to_store);
    return 1;
}
