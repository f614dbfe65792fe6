#include "host/emulator_transport.h"

#include <thread>
#include <utility>

namespace quorvel::host {

namespace {

// Shorter waits are carried to the next transfer: a sleep overshoots by about as much.
constexpr std::chrono::milliseconds shortest_wait{1};

}  // namespace

EmulatorTransport::EmulatorTransport(const emu::DeviceConfig& config, WallClock wall, bool realtime, Sleep sleep)
    : device_(config), wall_(std::move(wall)), realtime_(realtime), sleep_(std::move(sleep)), followed_(wall_()) {
    if (!sleep_) sleep_ = [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); };
}

void EmulatorTransport::follow_clock() {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        wall_() - followed_);
    if (elapsed.count() <= 0) return;
    followed_ += elapsed;
    device_.advance_us(static_cast<std::uint64_t>(elapsed.count()));
}

// The device's own time for the transfer passes on the wall clock too.
void EmulatorTransport::keep_pace(std::uint64_t device_before_us) {
    if (!realtime_) return;
    followed_ += std::chrono::microseconds(device_.now_us() - device_before_us);
    if (followed_ - wall_() >= shortest_wait) sleep_(followed_);
}

bool EmulatorTransport::read(std::uint8_t* buffer, std::size_t length) {
    follow_clock();
    const std::uint64_t before = device_.now_us();
    const bool moved = device_.read(buffer, length) != 0;
    keep_pace(before);
    return moved;
}

bool EmulatorTransport::write(const std::uint8_t* buffer, std::size_t length) {
    follow_clock();
    const std::uint64_t before = device_.now_us();
    const bool moved = device_.write(buffer, length) != 0;
    keep_pace(before);
    return moved;
}

}  // namespace quorvel::host
