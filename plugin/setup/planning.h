// Block planning's arithmetic that needs no scan state.
#pragma once

#include "platform/types.h"

// Lines of Acc_Time microseconds in half a second, capped at 65535; 500 for a zero line time.
WORD Get_Line_Per_500ms(DWORD Acc_Time);
