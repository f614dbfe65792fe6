// Moves between pixel-interleaved colour lines and single-channel lines, and the samples of
// three colour lines into one, at 8 and 16 bits: the scalar loops, and byte shuffles of
// 48-byte blocks and byte blends of 96-byte blocks where the processor has AVX2.
#pragma once

#include "platform/types.h"

// Samples are moved whole, their bytes in order.
struct Channel_Moves {
    // Sample i of `plane` := sample 3 i + channel of `line`, channel 0 .. 2. `plane` may be
    // `line` itself: the samples only move towards the front.
    void (*extract)(const BYTE* line, BYTE* plane, DWORD pixels, DWORD channel);
    // Three colour lines into one: sample 3 i + first of `out` := sample 3 i of `oldest`,
    // 3 i + 1 := sample 3 i + 1 of `middle` and 3 i + 2 - first := sample 3 i + 2 of
    // `newest`; first 0 or 2.
    void (*interleave)(const BYTE* oldest, const BYTE* middle, const BYTE* newest, BYTE* out,
                       DWORD pixels, DWORD first);
};

struct Channel_Kernels {
    Channel_Moves samples_8;
    Channel_Moves samples_16;
    // 8-bit gray := (R + 3 G + B) / 5 of each pixel of an 8-bit colour line; `gray` may be
    // `line` itself.
    void (*merge_gray_8)(const BYTE* line, BYTE* gray, DWORD pixels);
    // One bit a pixel, set where the 8-bit sample is at least `threshold`, the first pixel
    // of each eight in the high bit; only whole groups of eight are written. `bits` may be
    // `line` itself.
    void (*threshold_bits)(const BYTE* line, BYTE* bits, DWORD pixels, BYTE threshold);
};

const Channel_Kernels& scalar_channel_kernels();
// Null where the processor has no AVX2.
const Channel_Kernels* avx2_channel_kernels();
const Channel_Kernels& channel_kernels();
