// The scanner's own time for a quorvel-scan command line: the plug-in and the host client
// against the emulator in real time on a virtual wall clock, which moves only when the
// device or a sleep takes time, so the host is infinitely fast. Prints, in seconds, the
// whole command, the time from the command to the first line, the pages scanned, and the
// processor time the emulator itself spent (which a real run spends in the host's process).
// scripts/bench.sh --pages sets real scans beside it.
#include <time.h>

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

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The emulator's own work: it makes each block's lines when they are read.
class TimedTransport : public host::Transport {
public:
    explicit TimedTransport(host::Transport& device) : device_(device) {}
    bool read(std::uint8_t* buffer, std::size_t length) override { return timed([&] { return device_.read(buffer, length); }); }
    bool write(const std::uint8_t* buffer, std::size_t length) override {
        return timed([&] { return device_.write(buffer, length); });
    }
    std::string name() const override { return device_.name(); }
    double cpu_seconds = 0;

private:
    template <typename Call>
    bool timed(Call call) {
        const double before = thread_cpu_seconds();
        const bool moved = call();
        cpu_seconds += thread_cpu_seconds() - before;
        return moved;
    }
    host::Transport& device_;
};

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
    clock.on_sleep = wall.plugin_sleep();
    const auto transport = host::open_emulator(o.emulator, 300, wall.clock(), wall.sleep());
    const host::PluginApi linked{&int_init, &int_fini, &int_write, &int_read,
                                 &int_power_saving_mode, &function_s_0, &function_s_1};
    Pages pages(wall);
    TimedTransport timed(*transport);
    {
        host::Client client(linked, timed);
        client.set_sleep(wall.client_sleep());
        const host::ScanRequest request = scan::build_request(o, client.identity());
        if (o.source == host::Source::feeder) {
            client.scan_feeder(request, pages, o.batch ? o.batch_count : 1);
        } else {
            client.scan_page(request, pages);
        }
    }
    std::printf("device %.3f first_line %.3f pages %d emulator_cpu %.3f\n", wall.now_us / 1e6, pages.first_line_us / 1e6,
                pages.ended, timed.cpu_seconds);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "device_time: %s\n", e.what());
    return 1;
}
