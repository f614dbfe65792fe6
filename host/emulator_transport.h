// The in-process emulated scanner as a transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "emulator/emulator.h"
#include "host/transport.h"

namespace quorvel::host {

// The wall time between two transfers passes on the emulator's clock too, so the plug-in's
// real sleeps and the host's waits for the lamp take effect on the device as they would on
// a real one. A capture runs ahead of the wall clock (its lines take no wall time), and that
// lead is kept: the host never waits for the device to catch up with the time it saved.
// In real time there is no lead: each transfer returns no earlier than the device would
// have finished it (within a millisecond), so line time, moves, lamp and feeder take their
// modelled time on the wall clock.
class EmulatorTransport : public Transport {
public:
    using WallClock = std::function<std::chrono::steady_clock::time_point()>;
    using Sleep = std::function<void(std::chrono::steady_clock::time_point)>;

    explicit EmulatorTransport(const emu::DeviceConfig& config = {},
                               WallClock wall = std::chrono::steady_clock::now, bool realtime = false,
                               Sleep sleep = {});  // default: this thread sleeps

    bool read(std::uint8_t* buffer, std::size_t length) override;
    bool write(const std::uint8_t* buffer, std::size_t length) override;
    std::string name() const override { return "emulator"; }

    emu::Emulator& device() { return device_; }

private:
    void follow_clock();
    void keep_pace(std::uint64_t device_before_us);

    emu::Emulator device_;
    WallClock wall_;
    bool realtime_;
    Sleep sleep_;
    std::chrono::steady_clock::time_point followed_;  // the wall time the device has been given
};

}  // namespace quorvel::host
