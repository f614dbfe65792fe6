// A wall clock for the emulator's transport that moves only when someone waits: the
// plug-in's sleeps (VirtualClock), the host client's, and the transport's own in real time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "host/emulator_transport.h"

class VirtualWall {
public:
    using time_point = std::chrono::steady_clock::time_point;

    quorvel::host::EmulatorTransport::WallClock clock()
    {
        return [this] { return time_point{} + std::chrono::microseconds(now_us); };
    }
    quorvel::host::EmulatorTransport::Sleep sleep()
    {
        return [this](time_point t) {
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
            now_us = std::max<std::uint64_t>(now_us, static_cast<std::uint64_t>(us));
        };
    }
    void advance_ms(std::uint64_t ms) { now_us += ms * 1000; }

    std::uint64_t now_us = 0;
};
