// The scanner's own time for a quorvel-scan command line: the plug-in and the host client
// against the emulator in real time on a virtual wall clock, which moves only when the
// device or a sleep takes time, so the host is infinitely fast. Prints, in seconds, the
// whole command, the time from the command to the first line, and the pages scanned.
// scripts/bench.sh --pages sets real scans beside it.
#include <cstdio>
#include <exception>
#include <memory>

#include "host/client.h"
#include "host/emulator_setup.h"
#include "host/error.h"
#include "options.h"
#include "quorvel/plugin.h"
#include "request.h"
#include "virtual_clock.h"
#include "virtual_wall.h"

namespace {

using namespace quorvel;

struct Pages : host::PageSink {
    explicit Pages(const VirtualWall& clock) : wall(clock) {}
    void begin_page(const host::PageFormat&) override {}
    void write_lines(const std::uint8_t*, std::size_t) override {
        if (first_line_us == 0) first_line_us = wall.now_us;
    }
    void end_page() override { ++ended; }
    const VirtualWall& wall;
    std::uint64_t first_line_us = 0;
    int ended = 0;
};

}  // namespace

int main(int argc, char** argv) try {
    scan::Options o = scan::parse_options(argc, argv);
    o.emulator.realtime = true;
    VirtualClock clock;
    VirtualWall wall;
    clock.on_sleep = [&](std::uint32_t ms) { wall.advance_ms(ms); };
    const auto transport = host::open_emulator(o.emulator, 300, wall.clock(), wall.sleep());
    const host::PluginApi linked{&int_init, &int_fini, &int_write, &int_read,
                                 &int_power_saving_mode, &function_s_0, &function_s_1};
    Pages pages(wall);
    {
        host::Client client(linked, *transport);
        client.set_sleep([&](std::chrono::milliseconds ms) { wall.advance_ms(static_cast<std::uint64_t>(ms.count())); });
        const host::ScanRequest request = scan::build_request(o, client.identity());
        if (o.source == host::Source::feeder) {
            client.scan_feeder(request, pages, o.batch ? o.batch_count : 1);
        } else {
            client.scan_page(request, pages);
        }
    }
    std::printf("device %.3f first_line %.3f pages %d\n", wall.now_us / 1e6, pages.first_line_us / 1e6, pages.ended);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "device_time: %s\n", e.what());
    return 1;
}
