/*
 * Keeps the debug level from the environment within 0 to 3 and gives reporters a bounded line
 * writer, a hex formatter and a monotonic clock. DebugLine does not test the level itself, so
 * callers check it first.
 */
#include "platform/diagnostics.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

void ReadDebugLevel()
{
    const char* value = std::getenv("QUORVEL_DEBUG");
    const int level = value ? std::atoi(value) : 0;
    the_platform.debug_level = level < 0 ? 0 : level > 3 ? 3 : level;
}

void DebugLine(const char* format, ...)
{
    // One write per line, so that lines of other writers do not cut into it.
    char line[1024] = "quorvel: ";
    constexpr size_t prefix = 9;
    va_list arguments;
    va_start(arguments, format);
    const int n = std::vsnprintf(line + prefix, sizeof line - prefix - 1, format, arguments);
    va_end(arguments);
    size_t length = prefix + (n < 0 ? 0 : static_cast<size_t>(n));
    // vsnprintf returns the length the whole message would have had, so a long one is cut to 1022
    // bytes here, which leaves room for the newline.
    if (length > sizeof line - 2) length = sizeof line - 2;
    line[length++] = '\n';
    if (::write(STDERR_FILENO, line, length) < 0) {
        // Nowhere else to tell it.
    }
}

void HexBytes(char* text, const BYTE* data, DWORD count, DWORD limit)
{
    char* out = text;
    // sprintf returns the characters written, 2 for the first byte and 3 for later ones, which
    // moves out along.
    for (DWORD i = 0; i < count && i < limit; ++i) out += std::sprintf(out, i ? " %02X" : "%02X", data[i]);
    if (count > limit) out += std::sprintf(out, " ...");
    *out = '\0';
}

unsigned long long MicrosecondsNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long long>(now.tv_sec) * 1000000ull + static_cast<unsigned long long>(now.tv_nsec) / 1000;
}
