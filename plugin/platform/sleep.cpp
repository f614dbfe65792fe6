#include <ctime>

#include "platform/shims.h"

namespace {

void real_sleep(DWORD milliseconds)
{
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0) {
    }
}

SleepFunction current_sleep = real_sleep;

}  // namespace

void SleepMs(DWORD dwMilliseconds)
{
    if (dwMilliseconds) current_sleep(dwMilliseconds);
}

void SetSleepFunction(SleepFunction function) { current_sleep = function ? function : real_sleep; }
