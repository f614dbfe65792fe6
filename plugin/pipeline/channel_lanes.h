// Moves between 8-bit pixel-interleaved colour lines and single-channel lines: the scalar
// loops, and byte shuffles of 16 pixels at a time where the processor has AVX2.
#pragma once

#include "platform/types.h"

struct Channel_Kernels {
    // plane[i] := line[3 i + channel], channel 0 .. 2.
    void (*extract)(const BYTE* line, BYTE* plane, DWORD pixels, DWORD channel);
    // out[3 i + first] := oldest[i], out[3 i + 1] := middle[i] and out[3 i + 2 - first] :=
    // newest[3 i + 2], first 0 or 2.
    void (*interleave)(const BYTE* oldest, const BYTE* middle, const BYTE* newest, BYTE* out,
                       DWORD pixels, DWORD first);
};

const Channel_Kernels& scalar_channel_kernels();
// Null where the processor has no AVX2.
const Channel_Kernels* avx2_channel_kernels();
const Channel_Kernels& channel_kernels();
