// Motor helpers shared by motion planning and device programming.
#pragma once

#include "platform/types.h"
#include "variable.h"

// Fills n step periods (microseconds, divided by k) of a constant-acceleration ramp from
// 400 steps per second to the target speed V (steps per second).
void Acc_Ramp(double V, DWORD n, DWORD k, LPWORD Acc_Table);

