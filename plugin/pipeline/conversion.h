// Line conversions of the pipeline that need no scan state.
#pragma once

#include "platform/types.h"
#include "variable.h"

// The channel a single-channel line keeps of a colour line for a host colour code: red for
// 0x10, blue for 0x30, green otherwise.
DWORD kept_channel(BYTE color);
// One channel of a pixel-interleaved colour line, in place: red for 0x10, blue for 0x30,
// green otherwise; bit_no 8 or 16.
BOOL Extract_Color(LPBYTE data, DWORD pixel_to_store, BYTE color, BYTE bit_no);
// (R + 3G + B) / 5 per pixel; at one bit, thresholded back into input.
BOOL Merge_To_Gray(const stScanning_Param& Scanning_Param, DWORD pixel, BYTE data_len,
                   LPBYTE input, LPBYTE output);
BOOL Threshold_To_Bits(DWORD pixel, BYTE threshold, const BYTE* input, LPBYTE output);
