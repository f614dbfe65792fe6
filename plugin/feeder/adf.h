// The two transformations every raw feeder line needs: the feeder delivers the pixels
// mirrored and the colour samples of a pixel in reverse order. Both work in place.
#pragma once

#include "platform/types.h"

BOOL Adf_Mirror_Line(DWORD pixel, BYTE data_len, LPBYTE data, BYTE discard_color);
BOOL Adf_Swap_Color(DWORD pixel, BYTE data_len, LPBYTE data, BYTE discard_color);
