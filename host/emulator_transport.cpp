#include "host/emulator_transport.h"

namespace quorvel::host {

EmulatorTransport::EmulatorTransport(const emu::DeviceConfig& config)
    : device_(config), start_(std::chrono::steady_clock::now()) {}

void EmulatorTransport::follow_clock() {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start_)
                             .count();
    const std::uint64_t wall = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
    if (wall > device_.now_us()) device_.advance_us(wall - device_.now_us());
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
