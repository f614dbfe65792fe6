// Tone curves and device addresses of the gamma tables.
#pragma once

#include "platform/types.h"

// A tone curve: wSize entries on the 16-bit scale.
template <DWORD Size>
struct stGamma_Curve {
    WORD wSize;
    WORD Entry[Size];
};

// Straight line, entry i = 257 i.
extern const stGamma_Curve<256> Gamma_Curve_256;
// Gamma 1.8, entry i = floor(65535 (i / 4095)^(1 / 1.8)).
extern const stGamma_Curve<4096> Gamma_Curve_4096;

// Device memory of the red, green and blue 4096-word tables.
extern const DWORD Gamma_Table_Address[3];
