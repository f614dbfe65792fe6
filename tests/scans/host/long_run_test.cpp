// A front end left open for days, or a scan server: the device the host side opens scans
// and answers sensor polls on and on, and the process's memory stays where it was.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "host/emulator_setup.h"
#include "host_session.h"
#include "sanitizer.h"

namespace quorvel::test {
namespace {

struct Discard : host::PageSink {
    void begin_page(const host::PageFormat&) override {}
    void write_lines(const std::uint8_t*, std::size_t) override { ++blocks; }
    void end_page() override { ++pages; }
    int blocks = 0, pages = 0;
};

// Resident memory in KiB, as the system counts it.
long resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

class LongRun : public EmulatedScannerTest {};

TEST_F(LongRun, MemoryStaysFlatOverScansAndSensorPolls)
{
    const auto device = host::open_emulator({}, 300);
    clock.on_sleep = [&](std::uint32_t ms) { device->device().advance_ms(ms); };
    host::Client client(linked_plugin, *device);
    client.set_sleep([&](std::chrono::milliseconds ms) { device->device().advance_ms(ms.count()); });
    host::ScanRequest small;
    small.color = host::ColorCode::gray;
    small.resolution_x = small.resolution_y = 150;
    small.area = {0, 0, 64, 16};
    Discard sink;
    const auto scans = [&](int n) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(client.scan_page(small, sink));
    };

    ASSERT_NO_FATAL_FAILURE(scans(10));
    const std::size_t heap = heap_in_use();
    const long rss = resident_kib();
    ASSERT_NO_FATAL_FAILURE(scans(190));
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(client.button(), 0);
    EXPECT_EQ(sink.pages, 200);
    EXPECT_LT(heap_in_use(), heap + (256 << 10)) << "heap after 10 scans: " << heap;
    // AddressSanitizer keeps freed memory in quarantine, so only its heap count tells there.
    if (!QUORVEL_ASAN) {
        EXPECT_LT(resident_kib(), rss + 2048) << "KiB resident after 10 scans: " << rss;
    }
}

}  // namespace
}  // namespace quorvel::test
