// Front-end gain factors and the constants of the light and gain loops.
#pragma once

#include "platform/types.h"

// Gain factor x 1000 of each 6-bit gain register; strictly increasing.
extern const WORD Afe_Gain_Table[64];

constexpr BYTE Max_Gain_Register = 63;
constexpr WORD Target_Gain_Constant = 1164;  // factor of register 6: the exposure aims here
constexpr WORD Min_Gain_Constant = 1053;     // factor of register 2: below it the light is too strong
constexpr double Reduce_Constant = 0.85;     // exposure kept per pass of the light loop
constexpr int LED_Cali_CountMax = 6;         // passes of the light loop
constexpr int Gain_Cali_CountMax = 10;       // captures of the gain loop

// White levels of the gain loop, 8-bit strip maxima.
constexpr DWORD Gain_Target_Level = 224;
constexpr DWORD Gain_Low_Level = 220;
constexpr DWORD Gain_High_Level = 234;

// Black window of the offset loop, 16-bit scale.
constexpr DWORD Offset_Low_Level = 1024;
constexpr DWORD Offset_High_Level = 1536;
