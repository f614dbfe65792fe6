/*
 * Builds two 16-bit gamma curves as constants, a linear one and a 1/1.8 power one, and lists three
 * table addresses.
 */
#include "calibration/gamma_tables.h"

#include <cmath>

namespace {
// Both curves are evaluated by the compiler; nothing is computed at load time.
constexpr stGamma_Curve<256> make_linear_curve()
{
    stGamma_Curve<256> curve{};
    curve.wSize = 256;
    // 257 * 255 = 65535, so the last entry is full scale and the WORD cannot overflow.
    for (DWORD i = 0; i < 256; ++i) curve.Entry[i] = static_cast<WORD>(257 * i);
    return curve;
}

constexpr stGamma_Curve<4096> make_gamma_18_curve()
{
    stGamma_Curve<4096> curve{};
    curve.wSize = 4096;
    // Entry 0 is 0, entry 1 is 645 and entry 4095 is 65535.
    for (DWORD i = 0; i < 4096; ++i)
        curve.Entry[i] = static_cast<WORD>(std::floor(65535.0 * std::pow(i / 4095.0, 1.0 / 1.8)));
    return curve;
}
}  // namespace

constinit const stGamma_Curve<256> Gamma_Curve_256 = make_linear_curve();
constinit const stGamma_Curve<4096> Gamma_Curve_4096 = make_gamma_18_curve();

const DWORD Gamma_Table_Address[3] = {0x380000, 0x382000, 0x384000};
