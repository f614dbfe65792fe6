// ESC G and FS G: the scan start, the block headers and data blocks the host pulls, and
// the end and cancel of a scan.
#include "api/interpreter.h"
#include "platform/endian.h"
#include "platform/shims.h"

namespace {

constexpr BYTE kEsc = 0x1B;
constexpr BYTE kFs = 0x1C;

bool line_sequential_line_mode() { return Scan_Info.Color_Line && Scan_Info.LineHandShake; }

}  // namespace

DWORD Scanner::Scan_Transfer_Length(BYTE Prefix, BYTE Mode)
{
    const bool error_header = Need_Warmup || Fatal_Error || ADF_Error;
    if (Mode == 1) {
        if (!error_header && !Scan_Info.Scan_In_Progress) return 0;
        if (Prefix == kFs) return 14;
        return Scan_Info.LineHandShake ? 4 : 6;
    }
    if (Mode != 2 || !Scan_Info.Scan_In_Progress) return 0;
    const DWORD line = Scan_Info.byte_host_per_line;
    if (Prefix == kEsc) {
        if (line_sequential_line_mode()) return line / 3;
        return Scan_Info.LineToReadFrBuffer * line;
    }
    if (Prefix != kFs || Scan_Info.TotalBlockToSendToHost == 0) return 0;
    // FS G decides its block inside the data request; the status byte follows it.
    if (Scan_Info.LineHandShake) return (Scan_Info.Color_Line ? line / 3 : line) + 1;
    const DWORD lines = Scan_Info.TotalBlockToSendToHost > 1 ? Scan_Info.LineToSendToHostPB
                                                             : Scan_Info.LineToSendToHostLB;
    return lines * line + 1;
}
