// Traces of emulator scans through the host client, and their replay against the plug-in
// as a strict device: a scan, a failed start, a cancelled scan and a feeder batch replay
// clean, with the image data dropped or kept; one edited byte is named by its exchange.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "host/error.h"
#include "host/replay.h"
#include "host/trace.h"
#include "host_session.h"

void reset_plugin_globals();  // tests/unit/support

namespace quorvel::test {
namespace {

class TraceReplay : public EmulatedScannerTest {
protected:
    TraceReplay() { config.option = emu::OptionUnit::feeder; }

    void TearDown() override
    {
        std::filesystem::remove(file_);
        EmulatedScannerTest::TearDown();
    }

    // Runs `scan` on a client that traces into a file of the test's own; the trace's text.
    // The plug-in starts as a process that loads it finds it: it keeps some calibration
    // from one session to the next.
    std::string traced(const std::function<void(host::Client&)>& scan, bool image_data = false)
    {
        reset_plugin_globals();
        DeviceTransport transport(device());
        {
            host::Client client(linked_plugin, transport, host::TraceOptions{file_, image_data});
            client.set_sleep([this](std::chrono::milliseconds ms) { device().advance_ms(ms.count()); });
            scan(client);
        }
        std::ifstream in(file_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The replay helper: the plug-in as freshly loaded, against the trace.
    static host::ReplayResult replayed(const std::string& trace)
    {
        reset_plugin_globals();
        return host::replay(trace, linked_plugin);
    }

    static host::ScanRequest strip(host::Source source = host::Source::flatbed)
    {
        host::ScanRequest r;
        r.source = source;
        r.color = host::ColorCode::color;
        r.resolution_x = r.resolution_y = 150;
        r.area = {0, 0, 96, 60};
        r.line_counter = 20;
        return r;
    }

    std::string file_ = ::testing::TempDir() + "quorvel-trace-" + std::to_string(::getpid()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
};

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(TraceReplay, AScanReplaysCleanWithItsImageDataDroppedOrKept)
{
    for (const bool image_data : {false, true}) {
        SCOPED_TRACE(image_data ? "image data kept" : "image data dropped");
        KeptPage page;
        const std::string trace = traced([&](host::Client& c) { ASSERT_TRUE(c.scan_page(strip(), page)); }, image_data);
        ASSERT_EQ(page.lines(), 60u);
        ASSERT_EQ(trace.find("traffic error"), std::string::npos) << trace;
        // The document stays out unless asked for: the data block reaches the trace only
        // as its checksum.
        std::ostringstream first;
        for (std::size_t i = 0; i < 8; ++i) first << (i ? " " : "") << std::hex << std::uppercase
                                                  << (page.bytes[i] < 16 ? "0" : "") << int(page.bytes[i]);
        EXPECT_EQ(count(trace, "-> 1: image [5760] crc32 "), image_data ? 0u : 3u) << trace;  // three blocks
        EXPECT_EQ(count(trace, "-> 1: image " + first.str()), image_data ? 1u : 0u) << trace;

        const host::ReplayResult r = replayed(trace);
        EXPECT_TRUE(r.clean) << r.report;
        EXPECT_EQ(r.report.find("image data generated") != std::string::npos, !image_data) << r.report;
        replace_device();
    }
}

TEST_F(TraceReplay, AFailedStartAndAFeederBatchReplayClean)
{
    // The device refuses the graphic-process block of the calibration: the start fails.
    const std::string failed = traced([&](host::Client& c) {
        device().faults().nak(0x1E, 0x41);
        KeptPage page;
        EXPECT_THROW(c.scan_page(strip(), page), host::HostError);
    });
    EXPECT_NE(failed.find("1E 41 GRAPHIC_PROCESS_CMD NAK"), std::string::npos) << failed;
    EXPECT_NE(failed.find("host: fini\n"), std::string::npos) << "the trace ends with the plug-in closed";
    const host::ReplayResult start = replayed(failed);
    EXPECT_TRUE(start.clean) << start.report;

    replace_device();
    device().load_feeder({emu::Document::uniform({0.9f, 0.85f, 0.8f}, 8.5, 1.0),
                          emu::Document::uniform({0.5f, 0.5f, 0.5f}, 8.5, 1.0)});
    KeptPage pages;
    const std::string batch = traced([&](host::Client& c) {
        EXPECT_EQ(c.scan_feeder(strip(host::Source::feeder), pages), 2);
    });
    EXPECT_EQ(pages.ended, 2);
    const host::ReplayResult feeder = replayed(batch);
    EXPECT_TRUE(feeder.clean) << feeder.report;
}

TEST_F(TraceReplay, ACancelledScanReplaysClean)
{
    std::atomic<bool> cancel{false};
    const std::string trace = traced([&](host::Client& c) {
        c.set_cancel_flag(&cancel);
        c.set_progress([&](const host::Progress& p) { cancel = p.lines_done > 0; });
        KeptPage page;
        EXPECT_THROW(c.scan_page(strip(), page), host::ScanCancelled);
    });
    // The cancel after the first block, the device's cancel and the plug-in closed.
    EXPECT_NE(trace.find("host: write 18 -> 1\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("\n1E 18 CANCEL_SCAN_CMD"), std::string::npos) << trace;
    EXPECT_NE(trace.find("host: fini\n"), std::string::npos) << trace;
    const host::ReplayResult r = replayed(trace);
    EXPECT_TRUE(r.clean) << r.report;
}

TEST_F(TraceReplay, AnEditedByteIsNamedByItsExchange)
{
    KeptPage page;
    const std::string trace = traced([&](host::Client& c) { ASSERT_TRUE(c.scan_page(strip(), page)); });

    // The plug-in's scan parameter block as the trace has it, one byte changed.
    std::vector<std::string> rows;
    std::istringstream in(trace);
    for (std::string row; std::getline(in, row);) rows.push_back(row);
    std::size_t exchange = 0, edited = 0;
    for (std::size_t i = 0; i < rows.size() && !edited; ++i) {
        if (rows[i].rfind("  ", 0) != 0 && rows[i].rfind("host:", 0) != 0 && rows[i][0] != '#') ++exchange;
        if (rows[i].rfind("1E 57 SET_SCAN_PARAM_CMD", 0) == 0) {
            const std::size_t payload = i + 3;  // command, acknowledgement, then the block
            ASSERT_EQ(rows[payload].rfind("  write 42 ok", 0), 0u) << rows[payload];
            const std::size_t at = rows[payload].find(": ") + 2;
            rows[payload][at] = rows[payload][at] == '0' ? '1' : '0';
            edited = exchange;
        }
    }
    ASSERT_NE(edited, 0u) << trace;
    std::string changed;
    for (const std::string& row : rows) changed += row + "\n";

    const host::ReplayResult r = replayed(changed);
    EXPECT_FALSE(r.clean);
    EXPECT_EQ(r.report.rfind("exchange " + std::to_string(edited) + " (1E 57 SET_SCAN_PARAM_CMD", 0), 0u) << r.report;

    EXPECT_THROW(replayed("not a trace\n"), host::HostError);
}

}  // namespace
}  // namespace quorvel::test
