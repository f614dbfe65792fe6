// The gain and register arithmetic of the front-end calibration; no scan state.
#pragma once

#include "platform/types.h"

// Gain factor x 1000 of a register; above the top register it reads as the top one.
WORD Gain_Factor(WORD Reg_Value);
// One decision of the gain loop for a channel at dwLevel: in the window (1), too bright at
// register 0 (3), too dark at the top register (4), or a new register in *pbGain (5).
BYTE Gain_Step(LPBYTE pbGain, DWORD dwLevel, DWORD dwTargetLevel, DWORD dwLowLevel,
               DWORD dwHighLevel);
// The register whose factor brings dwNowLevel nearest above dwTargetLevel.
void Compute_Gain_Register(LPBYTE Reg_Value, DWORD dwNowLevel, DWORD dwTargetLevel);
