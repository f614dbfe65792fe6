// The emulator in real time, on a virtual wall clock: each block reaches the host no earlier
// than the device would have read its lines, and the host's time is the device's.
#include <gtest/gtest.h>

#include <vector>

#include "host/client.h"
#include "host/emulator_transport.h"
#include "plugin_fixture.h"
#include "quorvel/plugin.h"
#include "virtual_clock.h"
#include "virtual_wall.h"

namespace quorvel::test {
namespace {

const host::PluginApi linked_plugin{&int_init, &int_fini, &int_write, &int_read,
                                    &int_power_saving_mode, &function_s_0, &function_s_1};

// When each block of lines arrived, on the wall clock.
struct Arrivals : host::PageSink {
    explicit Arrivals(const VirtualWall& clock) : wall(clock) {}
    void begin_page(const host::PageFormat&) override {}
    void write_lines(const std::uint8_t*, std::size_t count) override
    {
        lines += count;
        at_us.push_back(wall.now_us);
    }
    void end_page() override {}
    const VirtualWall& wall;
    std::size_t lines = 0;
    std::vector<std::uint64_t> at_us;
};

// Times on the host's wall clock, and the device's own at the end.
struct Page {
    std::uint64_t start_us, last_line_us, end_us, device_us;
    std::uint32_t line_time_us;
};

// A 300 dpi gray strip an inch long, in blocks of 30 lines.
Page scan_strip(bool realtime)
{
    reset_plugin_globals();
    VirtualClock clock;
    VirtualWall wall;
    host::EmulatorTransport transport({}, wall.clock(), realtime, wall.sleep());
    clock.on_sleep = wall.plugin_sleep();
    host::Client client(linked_plugin, transport);
    client.set_sleep(wall.client_sleep());
    host::ScanRequest r;
    r.color = host::ColorCode::gray;
    r.area = {0, 0, 600, 300};
    r.line_counter = 30;
    Arrivals arrivals(wall);
    const std::uint64_t start_us = wall.now_us;
    EXPECT_TRUE(client.scan_page(r, arrivals));
    EXPECT_EQ(arrivals.lines, 300u);
    if (arrivals.at_us.empty()) return {};
    return {start_us, arrivals.at_us.back(), wall.now_us, transport.device().now_us(),
            transport.device().ccd_timing().shift_time_us};
}

TEST(RealTime, TheHostWaitsForTheDevicesLines)
{
    const Page paced = scan_strip(true);
    ASSERT_GT(paced.line_time_us, 0u);
    const std::uint64_t reading_us = 300 * std::uint64_t{paced.line_time_us};
    EXPECT_GE(paced.last_line_us - paced.start_us, reading_us);
    // Waits under a millisecond are carried to the next transfer.
    EXPECT_NEAR(static_cast<double>(paced.end_us), static_cast<double>(paced.device_us), 1000.0)
        << "the page ends on the host when it ends on the device";

    // Without real time the device has the lines at once and runs ahead of the host.
    const Page unpaced = scan_strip(false);
    EXPECT_GT(unpaced.device_us, unpaced.end_us + reading_us / 2);
    EXPECT_GT(paced.end_us - paced.start_us, unpaced.end_us - unpaced.start_us + reading_us / 2);
}

}  // namespace
}  // namespace quorvel::test
