/*
 * Hooks the plug-in's sleep function and passes each call to the latest clock, which logs it,
 * moves its time on, then runs on_sleep.
 */
#include "virtual_clock.h"

#include "platform/shims.h"

namespace {
VirtualClock* active_clock = nullptr;
}

VirtualClock::VirtualClock()
{
    active_clock = this;
    SetSleepFunction(&VirtualClock::sleep);
}

VirtualClock::~VirtualClock()
{
    // An older clock must not take down the hook of a newer one.
    if (active_clock == this) {
        active_clock = nullptr;
        SetSleepFunction(nullptr);
    }
}

void VirtualClock::sleep(std::uint32_t ms)
{
    if (!active_clock) return;
    active_clock->sleeps_.push_back(ms);
    active_clock->now_ += ms;
    if (active_clock->on_sleep) active_clock->on_sleep(ms);
}
