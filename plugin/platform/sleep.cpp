/*
 * Sleeps through the installed function or, when there is none, through nanosleep.
 */
#include <ctime>

#include "platform/shims.h"

Platform the_platform{};

namespace {

void real_sleep(DWORD milliseconds)
{
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal ends nanosleep early with the unslept time left in remaining, so the loop sleeps
    // only the rest.
    while (nanosleep(&remaining, &remaining) != 0) {
    }
}

}  // namespace

void SleepMs(DWORD dwMilliseconds)
{
    if (!dwMilliseconds) return;
    if (the_platform.sleep)
        the_platform.sleep(dwMilliseconds);
    else
        real_sleep(dwMilliseconds);
}

void SetSleepFunction(SleepFunction function) { the_platform.sleep = function; }
