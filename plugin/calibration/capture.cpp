/*
 * Builds the scan records for gain and offset calibration, sums the shield samples and frees the
 * buffers. Callers program a scan from the record, read lines into the scanner's DataBuffer,
 * measure them through their own line buffer, then release both.
 */
#include "calibration/capture.h"

#include "calibration/line_statistics.h"
#include "platform/shims.h"
#include "process_state.h"
#include "scanner.h"

int Cal_Channel(BYTE bC_Data)
{
    // The colour codes select no channel, and the device reads green for them.
    switch (bC_Data) {
    case 0x10: return 0;
    case 0x30: return 2;
    default: return 1;
    }
}

Cal_Shield Cal_Shield_Width(const stPixel_Layout& layout)
{
    // A narrow shield still scans 16 pixels but counts only the shielded ones: 12 gives {16, 12}.
    // Wider ones round down to a multiple of 16: 38 gives {32, 32}.
    if (layout.wShield <= 15) return {16, layout.wShield};
    const DWORD width = layout.wShield & 0xFFF0;
    return {width, width};
}

stScanning_Param Cal_Capture(const stScanning_Param& scan, BYTE type, DWORD sub_resolution, DWORD s_main,
                             DWORD s_sub, DWORD a_main, DWORD lines, BYTE depth)
{
    stScanning_Param capture = scan;
    capture.ScanType = type;
    capture.dwR_Main = scan.dwR_ScanMain;
    capture.dwR_Sub = sub_resolution;
    capture.dwS_Main = s_main;
    capture.dwS_Sub = s_sub;
    capture.dwA_Main = a_main;
    capture.dwA_Sub = lines;
    capture.DataLen = depth;
    capture.LineCounter = static_cast<WORD>(lines);
    capture.Threshold = 0x80;
    capture.Gamma_Support = 0;
    capture.Shading_Mode = 0;
    return capture;
}

[[nodiscard]] BOOL Sum_Shield_Lines(Scanner& scanner, LPBYTE line, const Cal_Shield& shield, bool single, DWORD lines,
                      DWORD* sum)
{
    const DWORD line_bytes = shield.line_bytes(single);
    sum[0] = sum[1] = sum[2] = 0;
    for (DWORD l = 0; l < lines; ++l) {
        CopyBytes(line, scanner.DataBuffer + l * line_bytes, line_bytes);
        if (single) {
            sum[0] += Sum_Words(line, shield.counted);
            continue;
        }
        if (!scanner.Pixels_To_Planes_16(line, shield.width)) return 0;
        // Planes lie width samples apart, not counted: at width 16, blue starts at byte 64.
        for (int c = 0; c < 3; ++c) sum[c] += Sum_Words(line + 2 * c * shield.width, shield.counted);
    }
    return 1;
}

BOOL Release_Cal_Capture(Scanner& scanner, LPBYTE line)
{
    BOOL released = 1;
    if (scanner.DataBuffer && !FreeRegion(scanner.DataBuffer, 0, 0)) released = 0;
    // Read_Cal_Lines frees a non-null target before allocating, so a stale pointer would be freed
    // twice.
    scanner.DataBuffer = nullptr;
    if (line && !FreeHeapBlock(Heap_Handle, 0, line)) released = 0;
    return released;
}
