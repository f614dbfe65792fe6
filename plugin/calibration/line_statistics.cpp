/*
 * Adds, averages and compares capture lines sample by sample. A caller accumulates lines with the
 * Add functions and then divides by the number of lines; the Max functions merge lines in place.
 * The targets must hold valid values beforehand, and no divisor may be 0.
 */
#include "calibration/line_statistics.h"

#include "platform/endian.h"
#include "platform/shims.h"

DWORD Sum_Words(const BYTE* line, DWORD count)
{
    DWORD sum = 0;
    for (DWORD i = 0; i < count; ++i) sum += get_le16(line + 2 * i);
    return sum;
}

BYTE Max_Byte(const BYTE* line, DWORD count)
{
    BYTE max = 0;
    for (DWORD i = 0; i < count; ++i)
        if (line[i] > max) max = line[i];
    return max;
}

void Add_Bytes_To_Words(LPWORD target, const BYTE* source, DWORD total_dot)
{
    // A WORD holds at least 257 added lines, since 257 * 255 = 65535.
    for (DWORD i = 0; i < total_dot; ++i) target[i] = static_cast<WORD>(target[i] + source[i]);
}

void Add_Words_To_Dwords(LPDWORD target, const BYTE* source, DWORD total_dot)
{
    for (DWORD i = 0; i < total_dot; ++i) target[i] += get_le16(source + 2 * i);
}

void Divide_Words_To_Bytes(LPBYTE target, const WORD* source, DWORD total_dot, WORD factor)
{
    for (DWORD i = 0; i < total_dot; ++i) target[i] = static_cast<BYTE>(source[i] / factor);
}

void Divide_Dwords_To_Words(LPWORD target, const DWORD* source, DWORD total_dot, DWORD factor)
{
    for (DWORD i = 0; i < total_dot; ++i) target[i] = static_cast<WORD>(source[i] / factor);
}

void Max_Words(LPWORD target, const WORD* source, DWORD total_dot)
{
    for (DWORD i = 0; i < total_dot; ++i)
        if (source[i] > target[i]) target[i] = source[i];
}

void Max_Bytes(LPBYTE target, const BYTE* source, DWORD total_dot)
{
    for (DWORD i = 0; i < total_dot; ++i)
        if (source[i] > target[i]) target[i] = source[i];
}

void Drop_First_Line(LPBYTE buffer, DWORD array_length, WORD line_use)
{
    for (DWORD i = 0; i + 1 < line_use; ++i)
        CopyBytes(buffer + i * array_length, buffer + (i + 1) * array_length, array_length);
}
