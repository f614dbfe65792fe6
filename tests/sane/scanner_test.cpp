// An opened scanner driven as a front end drives it, in-process on the real plug-in and
// the emulator: exactly the announced bytes, a cancel at any point, options locked while
// a page is read, and the blocking I/O answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "host/emulator_setup.h"
#include "host/loader.h"
#include "sane/scanner.h"

namespace quorvel::sane::testing {
namespace {

class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        config.plugin = QUORVEL_PLUGIN;
        host::EmulatorOptions e;
        e.feeder_unit = true;
        device = host::open_emulator(e, 300);
        scanner = std::make_unique<Scanner>(config, *device);
        set_word(Option::br_x, SANE_FIX(30));
        set_word(Option::br_y, SANE_FIX(20));
    }
    SANE_Status set_word(Option o, SANE_Word v) {
        return scanner->control(static_cast<SANE_Int>(o), SANE_ACTION_SET_VALUE, &v, nullptr);
    }
    // Reads until the status is not GOOD; the bytes read go into `bytes`.
    SANE_Status read_all(std::vector<std::uint8_t>& bytes, SANE_Int chunk = 1000) {
        std::vector<SANE_Byte> buffer(static_cast<std::size_t>(chunk));
        for (;;) {
            SANE_Int n = -1;
            const SANE_Status s = scanner->read(buffer.data(), chunk, &n);
            if (s != SANE_STATUS_GOOD) {
                EXPECT_EQ(n, 0);
                return s;
            }
            EXPECT_GT(n, 0);
            bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
        }
    }

    host::Config config;
    std::unique_ptr<host::EmulatorTransport> device;
    std::unique_ptr<Scanner> scanner;
};

TEST_F(ScannerTest, PageHasExactlyTheAnnouncedBytesAndOptionsWaitForItsEnd) {
    SANE_Parameters before{}, during{};
    ASSERT_EQ(scanner->parameters(&before), SANE_STATUS_GOOD);
    SANE_Int fd = 0;
    EXPECT_EQ(scanner->control(0, SANE_ACTION_SET_AUTO, &fd, nullptr), SANE_STATUS_INVAL);

    ASSERT_EQ(scanner->start(), SANE_STATUS_GOOD);
    ASSERT_EQ(scanner->parameters(&during), SANE_STATUS_GOOD);
    EXPECT_EQ(std::memcmp(&before, &during, sizeof before), 0);
    EXPECT_EQ(set_word(Option::resolution, 600), SANE_STATUS_DEVICE_BUSY);
    EXPECT_EQ(scanner->start(), SANE_STATUS_DEVICE_BUSY);

    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(read_all(bytes, 777), SANE_STATUS_EOF);
    EXPECT_EQ(bytes.size(), std::size_t(before.bytes_per_line) * std::size_t(before.lines));
    // After the page, the options are free again.
    EXPECT_EQ(set_word(Option::resolution, 150), SANE_STATUS_GOOD);
    SANE_Parameters after{};
    scanner->parameters(&after);
    EXPECT_EQ(after.pixels_per_line, before.pixels_per_line / 2);
}

TEST_F(ScannerTest, CancelAtAnyPointLeavesTheScannerReady) {
    const auto page_reads = [&] {
        std::vector<std::uint8_t> bytes;
        EXPECT_EQ(scanner->start(), SANE_STATUS_GOOD);
        EXPECT_EQ(read_all(bytes), SANE_STATUS_EOF);
        SANE_Parameters p{};
        scanner->parameters(&p);
        EXPECT_EQ(bytes.size(), std::size_t(p.bytes_per_line) * std::size_t(p.lines));
    };
    // Before any page, right after the start, in the middle of the page.
    scanner->cancel();
    page_reads();
    for (int reads_first : {0, 5}) {
        SCOPED_TRACE(reads_first);
        ASSERT_EQ(scanner->start(), SANE_STATUS_GOOD);
        std::vector<SANE_Byte> buffer(100);
        for (int i = 0; i < reads_first; ++i) {
            SANE_Int n = 0;
            ASSERT_EQ(scanner->read(buffer.data(), 100, &n), SANE_STATUS_GOOD);
        }
        scanner->cancel();
        SANE_Int n = -1;
        EXPECT_EQ(scanner->read(buffer.data(), 100, &n), SANE_STATUS_CANCELLED);
        EXPECT_EQ(n, 0);
        EXPECT_FALSE(device->device().scanning());
        page_reads();
    }
    // A cancel with no read after it: the next start finds the scanner free.
    ASSERT_EQ(scanner->start(), SANE_STATUS_GOOD);
    scanner->cancel();
    page_reads();
}

// The device's transport, holding the k-th status poll (the plug-in's waits poll it) once
// armed: there it cancels the scan and waits until the start has returned.
class PollHolder : public host::Transport {
public:
    PollHolder(host::Transport& device, int k) : device_(device), k_(k) {}
    bool read(std::uint8_t* buffer, std::size_t length) override { return device_.read(buffer, length); }
    bool write(const std::uint8_t* buffer, std::size_t length) override {
        if (armed && length == 2 && buffer[0] == 0x1B && buffer[1] == 0x03) {
            const int poll = ++polls;
            if (poll == k_) {
                on_poll();
                std::unique_lock lock(mutex_);
                if (!released_.wait_for(lock, std::chrono::seconds(30), [&] { return released; })) held_too_long = true;
            }
        }
        return device_.write(buffer, length);
    }
    std::string name() const override { return device_.name(); }
    void release() {
        std::lock_guard lock(mutex_);
        released = true;
        released_.notify_all();
    }

    std::atomic<bool> armed{false};
    std::atomic<int> polls{0};
    std::atomic<bool> held_too_long{false};
    std::function<void()> on_poll;

private:
    host::Transport& device_;
    const int k_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool released = false;
};

// A cancel while the scanner is being set up (carriage moves, calibration) returns from the
// start without waiting for the device, and ends the setting up at the plug-in's next
// status poll; then the scanner scans as before.
TEST_F(ScannerTest, CancelDuringTheStartReturnsAtOnceAndTheScannerStaysReady) {
    scanner.reset();
    PollHolder holder(*device, 5);
    scanner = std::make_unique<Scanner>(config, holder);
    set_word(Option::br_x, SANE_FIX(30));
    set_word(Option::br_y, SANE_FIX(20));
    holder.on_poll = [&] { scanner->cancel(); };
    holder.armed = true;
    EXPECT_EQ(scanner->start(), SANE_STATUS_CANCELLED);
    holder.release();
    EXPECT_FALSE(holder.held_too_long) << "the start waited for the device exchange in progress";
    // An option set waits for the cancelled start to end: no poll after the held one
    // reached the device.
    EXPECT_EQ(set_word(Option::br_y, SANE_FIX(20)), SANE_STATUS_GOOD);
    EXPECT_EQ(holder.polls, 5) << "the cancelled start went on";

    SANE_Parameters p{};
    ASSERT_EQ(scanner->parameters(&p), SANE_STATUS_GOOD);
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(scanner->start(), SANE_STATUS_GOOD);
    EXPECT_EQ(read_all(bytes), SANE_STATUS_EOF);
    EXPECT_EQ(bytes.size(), std::size_t(p.bytes_per_line) * std::size_t(p.lines));
}

TEST_F(ScannerTest, FeederPagesThenNoDocuments) {
    device->device().load_feeder({host::load_document("chart", 300), host::load_document("chart", 300)});
    char adf[] = "ADF";
    ASSERT_EQ(scanner->control(static_cast<SANE_Int>(Option::source), SANE_ACTION_SET_VALUE, adf, nullptr),
              SANE_STATUS_GOOD);
    for (int page = 0; page < 2; ++page) {
        std::vector<std::uint8_t> bytes;
        ASSERT_EQ(scanner->start(), SANE_STATUS_GOOD);
        EXPECT_EQ(read_all(bytes), SANE_STATUS_EOF);
    }
    EXPECT_EQ(scanner->start(), SANE_STATUS_NO_DOCS);
    EXPECT_EQ(device->device().pages_ejected(), 2u);
}

// A page several times the size of the ring between the worker and the reader: every
// byte as the client delivers the same scan, read while the ring wraps.
TEST_F(ScannerTest, PageLargerThanTheRingArrivesByteForByte) {
    const auto whole = [](OptionSet& options) {
        for (Option o : {Option::br_x, Option::br_y}) {
            SANE_Word max = options.descriptor(SANE_Int(o))->constraint.range->max;
            ASSERT_EQ(options.set(SANE_Int(o), &max, nullptr), SANE_STATUS_GOOD);
        }
    };
    for (Option o : {Option::br_x, Option::br_y}) {
        ASSERT_EQ(set_word(o, scanner->descriptor(SANE_Int(o))->constraint.range->max), SANE_STATUS_GOOD);
    }
    SANE_Parameters p{};
    ASSERT_EQ(scanner->parameters(&p), SANE_STATUS_GOOD);
    ASSERT_EQ(p.pixels_per_line, 2550);  // the whole bed at 300 dpi, in colour
    ASSERT_EQ(p.lines, 3510);
    ASSERT_GT(std::size_t(p.bytes_per_line) * std::size_t(p.lines), std::size_t(16) << 20);
    ASSERT_EQ(scanner->start(), SANE_STATUS_GOOD);
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(read_all(bytes, 100003), SANE_STATUS_EOF);
    scanner.reset();
    device.reset();

    // The same scan of a fresh emulator, straight from the client.
    struct Sink : host::PageSink {
        std::vector<std::uint8_t> bytes;
        std::size_t line = 0;
        void begin_page(const host::PageFormat& f) override { line = f.bytes_per_line; }
        void write_lines(const std::uint8_t* lines, std::size_t count) override {
            bytes.insert(bytes.end(), lines, lines + count * line);
        }
        void end_page() override {}
    } sink;
    host::EmulatorOptions e;
    e.feeder_unit = true;
    const auto fresh = host::open_emulator(e, 300);
    const host::Plugin plugin = host::Plugin::load(QUORVEL_PLUGIN);
    host::Client client(plugin.api(), *fresh);
    OptionSet options(client.identity(), client.capabilities(host::Source::flatbed),
                      client.capabilities(host::Source::feeder));
    whole(options);
    ASSERT_TRUE(client.scan_page(options.plan().request, sink));
    ASSERT_EQ(bytes.size(), sink.bytes.size());
    EXPECT_TRUE(bytes == sink.bytes);
}

// The page was whole when the form feed after it failed: the front end still gets all of
// it and the end of the page.
TEST(ScannerFeeder, FormFeedFailingAfterAWholePageKeepsThePage) {
    setenv("QUORVEL_FAKE_PAGES", "2", 1);
    setenv("QUORVEL_FAKE_FEED_FAILS", "1", 1);
    host::Config config;
    config.plugin = FAKE_PLUGIN;
    host::EmulatorOptions e;
    e.feeder_unit = true;
    const auto device = host::open_emulator(e, 300);
    Scanner scanner(config, *device);
    unsetenv("QUORVEL_FAKE_PAGES");
    unsetenv("QUORVEL_FAKE_FEED_FAILS");
    char adf[] = "ADF";
    ASSERT_EQ(scanner.control(SANE_Int(Option::source), SANE_ACTION_SET_VALUE, adf, nullptr), SANE_STATUS_GOOD);
    SANE_Bool whole_length = SANE_FALSE;
    ASSERT_EQ(scanner.control(SANE_Int(Option::crop), SANE_ACTION_SET_VALUE, &whole_length, nullptr),
              SANE_STATUS_GOOD);
    for (Option o : {Option::br_x, Option::br_y}) {
        SANE_Word mm = SANE_FIX(40);
        ASSERT_EQ(scanner.control(SANE_Int(o), SANE_ACTION_SET_VALUE, &mm, nullptr), SANE_STATUS_GOOD);
    }
    SANE_Parameters p{};
    ASSERT_EQ(scanner.parameters(&p), SANE_STATUS_GOOD);
    ASSERT_EQ(scanner.start(), SANE_STATUS_GOOD);
    // Small reads, so that the form feed has failed long before the last byte is read.
    std::size_t total = 0;
    SANE_Status s = SANE_STATUS_GOOD;
    for (SANE_Byte buffer[7]; s == SANE_STATUS_GOOD;) {
        SANE_Int n = 0;
        s = scanner.read(buffer, sizeof buffer, &n);
        total += std::size_t(n);
    }
    EXPECT_EQ(s, SANE_STATUS_EOF);
    EXPECT_EQ(total, std::size_t(p.bytes_per_line) * std::size_t(p.lines));
}

}  // namespace
}  // namespace quorvel::sane::testing
