// The usage stamp the device keeps in its non-volatile memory: hours within a four-year
// cycle, counted from two years after the calendar epoch.
#pragma once

#include <cstdint>

#include "platform/types.h"

// Hours written for calendar time t (seconds, signed 32-bit as the device counts them).
DWORD UsageStampHours(std::int32_t t);
