// Conventions shared by the calibration captures.
#pragma once

#include "platform/types.h"
#include "scanner.h"
#include "setup/tables.h"

// Channel a single-channel scan reads and calibrates, from its colour code: 0 red, 1 green,
// 2 blue.
int Cal_Channel(BYTE bC_Data);

// Shielded pixels scanned per channel, and how many of them are measured.
struct Cal_Shield {
    DWORD width;
    DWORD counted;
    // Bytes of one 16-bit shield line.
    DWORD line_bytes(bool single) const { return (single ? 2 : 6) * width; }
};
Cal_Shield Cal_Shield_Width(const stPixel_Layout& layout);

// The record of a capture: the scan's own, at its optical resolution, with the area, the
// depth and the purpose of the capture and neither shading nor threshold of its own.
stScanning_Param Cal_Capture(const stScanning_Param& scan, BYTE type, DWORD sub_resolution, DWORD s_main,
                             DWORD s_sub, DWORD a_main, DWORD lines, BYTE depth);

// Per channel, the sum of the counted shield samples of `lines` captured lines in DataBuffer,
// each line measured in the private copy `line`. 0 when a line cannot be split into planes.
[[nodiscard]] BOOL Sum_Shield_Lines(Scanner& scanner, LPBYTE line, const Cal_Shield& shield, bool single, DWORD lines,
                      DWORD* sum);

// Releases the capture region (resetting DataBuffer) and a private line; 0 when a release failed.
BOOL Release_Cal_Capture(Scanner& scanner, LPBYTE line);
