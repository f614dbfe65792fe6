// Conventions shared by the calibration captures.
#pragma once

#include "platform/types.h"
#include "scanner.h"
#include "setup/tables.h"

// Channel a single-channel scan calibrates, from its colour code: 0 red, 1 green, 2 blue.
int Cal_Channel(BYTE bC_Data);

// Shielded pixels scanned per channel, and how many of them are measured.
struct Cal_Shield {
    DWORD width;
    DWORD counted;
};
Cal_Shield Cal_Shield_Width(const stPixel_Layout& layout);

// Releases the capture region (resetting DataBuffer) and a private line; 0 when a release failed.
BOOL Release_Cal_Capture(Scanner& scanner, LPBYTE line);
