// The area check of the setting commands, which needs no scan state.
#pragma once

#include "platform/types.h"

// 1 when an area of Length units from Skip fits: at least Min_Step, at most Max_Area, a
// multiple of Min_Step, and ending within Actual_Max_Area. A Min_Step of 0 fits nothing.
BYTE Check_Scan_Area(DWORD Skip, DWORD Length, DWORD Max_Area, WORD Min_Step,
                     DWORD Actual_Max_Area);
