// The two fixed speed tables of the separate carriage moves.
#pragma once

#include "platform/types.h"

// Step period of a short move in sixteenth steps, microseconds.
extern const WORD PPS_SKIP_USTEP[1];
// Full-step acceleration from 400 to 3412 steps per second: the ramp the motor-table formula
// gives for that target speed over 128 entries, without replacing the last entry.
extern const WORD PPS3412_128[128];
