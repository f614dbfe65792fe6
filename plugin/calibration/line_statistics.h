// Sums, maxima and means over capture lines, which the calibration and the lamp test take;
// no scan state.
#pragma once

#include "platform/types.h"

DWORD Sum_Words(const BYTE* line, DWORD count);
BYTE Max_Byte(const BYTE* line, DWORD count);
void Add_Bytes_To_Words(LPWORD target, const BYTE* source, DWORD total_dot);
void Add_Words_To_Dwords(LPDWORD target, const BYTE* source, DWORD total_dot);
void Divide_Words_To_Bytes(LPBYTE target, const WORD* source, DWORD total_dot, WORD factor);
void Divide_Dwords_To_Words(LPWORD target, const DWORD* source, DWORD total_dot, DWORD factor);
void Max_Words(LPWORD target, const WORD* source, DWORD total_dot);
void Max_Bytes(LPBYTE target, const BYTE* source, DWORD total_dot);

// Moves lines 1 .. line_use - 1 of a capture one line up, over its first line.
void Drop_First_Line(LPBYTE buffer, DWORD array_length, WORD line_use);
