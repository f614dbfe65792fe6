// An opened scanner driven as a front end drives it, in-process on the real plug-in and
// the emulator: exactly the announced bytes, a cancel at any point, options locked while
// a page is read, and the blocking I/O answers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/emulator_setup.h"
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

}  // namespace
}  // namespace quorvel::sane::testing
