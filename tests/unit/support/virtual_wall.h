// A wall clock for the emulator's transport that moves only when someone waits: the
// plug-in's sleeps (VirtualClock), the host client's, and the transport's own in real time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>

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
    // For VirtualClock::on_sleep and host::Client::set_sleep: the plug-in's and the client's
    // sleeps pass on this wall instead of the real one.
    std::function<void(std::uint32_t)> plugin_sleep()
    {
        return [this](std::uint32_t ms) { advance_ms(ms); };
    }
    std::function<void(std::chrono::milliseconds)> client_sleep()
    {
        return [this](std::chrono::milliseconds ms) { advance_ms(static_cast<std::uint64_t>(ms.count())); };
    }

    std::uint64_t now_us = 0;
};
