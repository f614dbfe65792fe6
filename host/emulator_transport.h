// The in-process emulated scanner as a transport.
#pragma once

#include <chrono>

#include "emulator/emulator.h"
#include "host/transport.h"

namespace quorvel::host {

// The emulator's clock follows the wall clock (it is never behind it), so the plug-in's
// real sleeps and the host's waits for the lamp take effect on the device as they would
// on a real one.
class EmulatorTransport : public Transport {
public:
    explicit EmulatorTransport(const emu::DeviceConfig& config = {});

    bool read(std::uint8_t* buffer, std::size_t length) override;
    bool write(const std::uint8_t* buffer, std::size_t length) override;
    std::string name() const override { return "emulator"; }

    emu::Emulator& device() { return device_; }

private:
    void follow_clock();

    emu::Emulator device_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace quorvel::host
