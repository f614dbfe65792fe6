// The emulated scanner's clock against the wall clock of the process that drives it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "host/emulator_transport.h"

namespace quorvel::host::testing {
namespace {

TEST(EmulatorTransport, TheHostsWaitsPassOnTheDeviceHoweverFarAheadItRan) {
    auto wall = std::chrono::steady_clock::time_point{};
    EmulatorTransport transport({}, [&] { return wall; });
    emu::Emulator& device = transport.device();
    const auto poll = [&] {
        const std::uint8_t status[] = {0x1B, 0x03};
        std::uint8_t reply[2];
        ASSERT_TRUE(transport.write(status, sizeof status));
        ASSERT_TRUE(transport.read(reply, sizeof reply));
    };
    wall += std::chrono::milliseconds(500);
    poll();
    EXPECT_GE(device.now_us(), 500000u);
    // A capture's lines take device time but no wall time; a wait after it still counts.
    device.advance_ms(10000);
    const std::uint64_t ahead = device.now_us();
    wall += std::chrono::milliseconds(300);
    poll();
    EXPECT_GE(device.now_us(), ahead + 300000);
    EXPECT_LT(device.now_us(), ahead + 301000) << "and only the wait";
}

}  // namespace
}  // namespace quorvel::host::testing
