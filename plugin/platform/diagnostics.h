// Diagnostics on standard error, one line each after "quorvel: ", at the level QUORVEL_DEBUG
// held when the host called int_init: 1 failures, with the step and the device exchange
// behind them; 2 each host and device command as well; 3 their bytes too. At level 0 every
// report is one comparison and nothing is formatted.
#pragma once

#include "platform/shims.h"

// What the diagnostics keep from one report to the next, held in plugin_globals: the
// device exchange in progress (device/diagnostics.cpp) and the host call it belongs to
// (api/exports.cpp).
struct Diagnostic_Record {
    static constexpr DWORD KEPT = 24;  // bytes of each direction that level 3 shows
    struct Exchange {
        bool open;
        BYTE prefix, code;
        const char* step;  // the plug-in function that sent it
        DWORD written, read;
        bool failed;
        unsigned long long start;
        BYTE out[KEPT], in[KEPT];
    } exchange;
    char failure[320];  // the last exchange that failed in this host call
    bool has_failure;
    char host_call[32];     // "ESC G", "parameters of FS W"
    char last_command[24];  // the last host command, which reads and parameters follow
    unsigned long long host_start;
};

void ReadDebugLevel();
inline bool Debugging(int level) { return the_platform.debug_level >= level; }
void DebugLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "1E 57 2C ...": at most `limit` bytes, then " ..."; `text` holds 3 * limit + 5 characters.
void HexBytes(char* text, const BYTE* data, DWORD count, DWORD limit);
// A monotonic clock for how long a command took.
unsigned long long MicrosecondsNow();
