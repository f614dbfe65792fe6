#include <cstring>

#include "scanner.h"
#include "setup/gamma_tables.h"

namespace {
constexpr BYTE Gamma_Linear = 3;
constexpr BYTE Gamma_18 = 4;
constexpr DWORD Gamma_Entries = 4096;
constexpr BYTE UserGamma_Flag = 10;

// Where user entry i lands on the 12-bit axis: 0 -> 0, 255 -> 4095.
constexpr int user_position(int i) { return 16 * i + (i >> 4); }
}  // namespace

BOOL Scanner::Build_Gamma_Tables(const stScanning_Param& Scanning_Param)
{
    // A feeder page that repeats the previous one finds its tables still in the device.
    if (Scanning_Param.bADF_Scan == 1 && bADFSameParam == 1 && bADFSameGamma == 1) return 1;

    const bool colour = (Scanning_Param.bC_Data & 0x0F) != 0;
    for (int c = 0; c < 3; ++c)
        Expand_Gamma(Scanning_Param, GammaTable_4096[c], colour ? GammaTable[c] : GammaTable[0]);
    // A table the device did not take would spoil the image: the scan start fails instead.
    for (BYTE c = 0; c < 3; ++c)
        if (!Download_Gamma_Table(c, GammaTable_4096[c])) return 0;
    return 1;
}

void Scanner::Expand_Gamma(const stScanning_Param& Scanning_Param, LPWORD pwDest, LPBYTE pbSource)
{
    const WORD* curve;
    int curve_size;
    if (Scanning_Param.Gamma == Gamma_Linear) {
        curve = Gamma_Curve_256.Entry;
        curve_size = Gamma_Curve_256.wSize;
    } else if (Scanning_Param.Gamma == Gamma_18) {
        curve = Gamma_Curve_4096.Entry;
        curve_size = Gamma_Curve_4096.wSize;
    } else {
        return;
    }

    // User table to 12 bits, interpolating linearly between its entries. The slope keeps
    // four fraction bits; >> of a negative value floors, division truncates.
    WORD work[Gamma_Entries] = {};
    std::int32_t now = (pbSource[0] * 257) >> 4;
    for (int i = 0; i < 255; ++i) {
        const std::int32_t next = (pbSource[i + 1] * 257) >> 4;
        const int start = user_position(i);
        const std::int32_t span = user_position(i + 1) - start;
        const std::int32_t slope = ((next - now) * 16) / span;
        std::int32_t offset = 0;
        for (std::int32_t j = 0; j < span; ++j, offset += slope)
            work[start + j] = static_cast<WORD>(now + (offset >> 4));
        now = next;
    }
    work[4095] = work[4094] > 4080 ? 4095 : work[4094];

    // Then through the curve: its 16-bit output indexes the 12-bit working table.
    const std::int32_t step = Gamma_Entries / curve_size;
    if (step == 1) {
        for (DWORD i = 0; i < Gamma_Entries; ++i) pwDest[i] = work[curve[i] >> 4];
        return;
    }
    DWORD out = 0;
    now = curve[0];
    for (int i = 0; i < curve_size - 1; ++i) {
        const std::int32_t next = curve[i + 1];
        const std::int32_t slope = ((next - now) * 16) / step;
        std::int32_t offset = 0;
        for (std::int32_t j = 0; j < step; ++j, offset += slope)
            pwDest[out++] = work[((now + (offset >> 4)) & 0xFFFF) >> 4];
        now = next;
    }
    while (out < Gamma_Entries) pwDest[out++] = work[curve[curve_size - 1] >> 4];
}

BOOL Scanner::Check_Same_Gamma()
{
    bADFSameGamma = 1;
    for (int c = 0; c < 3; ++c)
        if (std::memcmp(GammaTable[c], PreGammaTable[c], sizeof GammaTable[c]) != 0) bADFSameGamma = 0;
    if (!bADFSameGamma) std::memcpy(PreGammaTable, GammaTable, sizeof PreGammaTable);
    for (int c = 0; c < 3; ++c) UserGamma_OE[c] = UserGamma_Flag;
    return 1;
}
