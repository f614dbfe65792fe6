// Diagnostics on standard error, one line each after "quorvel: ", at the level QUORVEL_DEBUG
// held when the host called int_init: 1 failures, with the step and the device exchange
// behind them; 2 each host and device command as well; 3 their bytes too. At level 0 every
// report is one comparison and nothing is formatted.
#pragma once

#include "platform/shims.h"

void ReadDebugLevel();
inline bool Debugging(int level) { return the_platform.debug_level >= level; }
void DebugLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "1E 57 2C ...": at most `limit` bytes, then " ..."; `text` holds 3 * limit + 5 characters.
void HexBytes(char* text, const BYTE* data, DWORD count, DWORD limit);
// A monotonic clock for how long a command took.
unsigned long long MicrosecondsNow();
