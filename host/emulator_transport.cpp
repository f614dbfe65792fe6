#include "host/emulator_transport.h"

#include <utility>

namespace quorvel::host {

EmulatorTransport::EmulatorTransport(const emu::DeviceConfig& config, WallClock wall)
    : device_(config), wall_(std::move(wall)), followed_(wall_()) {}

void EmulatorTransport::follow_clock() {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        wall_() - followed_);
    if (elapsed.count() <= 0) return;
    followed_ += elapsed;
    device_.advance_us(static_cast<std::uint64_t>(elapsed.count()));
}

bool EmulatorTransport::read(std::uint8_t* buffer, std::size_t length) {
    follow_clock();
    return device_.read(buffer, length) != 0;
}

bool EmulatorTransport::write(const std::uint8_t* buffer, std::size_t length) {
    follow_clock();
    return device_.write(buffer, length) != 0;
}

}  // namespace quorvel::host
