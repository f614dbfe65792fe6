// Whole scans through libusb and the fake device, compared with the in-process emulator,
// and what a scan does when the link fails under it.
#include <gmock/gmock.h>

#include "emulator/firmware.h"
#include "usb_fixture.h"

namespace quorvel::usbtest {
namespace {

using host::HostError;
using host::UsbAddress;
using ::testing::HasSubstr;

struct SameCase {
    const char* name;
    host::ScanRequest request;
    int feeder_pages;  // 0: the flatbed
};

std::vector<SameCase> same_cases() {
    host::ScanRequest gray = colour_strip();
    gray.color = host::ColorCode::gray;
    gray.depth = 16;
    gray.transfer = host::Transfer::fs_g;
    host::ScanRequest feeder;
    feeder.source = host::Source::feeder;
    feeder.area = {0, 0, 600, 300};
    return {{"colour_whole_bed", host::ScanRequest{}, 0}, {"gray16_fs_g", gray, 0}, {"feeder_batch", feeder, 2}};
}

TEST_F(UsbTest, ScansMatchTheInProcessScansByteForByte) {
    std::uint8_t device = 4;
    for (const SameCase& c : same_cases()) {
        SCOPED_TRACE(c.name);
        const emu::DeviceConfig config = c.feeder_pages > 0 ? feeder_config() : emu::DeviceConfig{};
        const std::vector<Page> reference = scan_in_process(config, c.request, c.feeder_pages);
        ASSERT_EQ(reference.size(), std::size_t(std::max(1, c.feeder_pages)));

        const UsbAddress at{1, device++};
        FakeUsbScanner& scanner = plug({.address = at}, config);
        if (c.feeder_pages > 0) {
            scanner.with_device([&](emu::Emulator& d) {
                d.load_feeder(std::vector<std::shared_ptr<const emu::Document>>(c.feeder_pages, chart()));
            });
        }
        const auto usb = open(at);
        PageStore store;
        const std::vector<Page> pages = scan(*usb, c.request, store, c.feeder_pages > 0);
        ASSERT_EQ(pages.size(), reference.size());
        for (std::size_t i = 0; i < pages.size(); ++i) {
            EXPECT_EQ(pages[i].size(), reference[i].size());
            EXPECT_TRUE(pages[i] == reference[i]) << "page " << i + 1;
        }
        EXPECT_EQ(scanner.with_device([](emu::Emulator& d) { return d.pages_ejected(); }),
                  std::size_t(c.feeder_pages));
    }
}

TEST_F(UsbTest, ColdScannerGetsItsFirmwareOverUsb) {
    // The largest image the plug-in sends, after the file's 256-byte header.
    const emu::Bytes image = emu::stand_in_firmware(65537);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "quorvel-usb-firmware";
    std::filesystem::create_directories(dir);
    emu::write_firmware_file(dir, image);
    ::setenv("VELTA_FW_DIR", dir.c_str(), 1);
    emu::DeviceConfig cold;
    emu::make_cold(cold, image);
    FakeUsbScanner& scanner = plug({}, cold);
    {
        const auto usb = open();
        host::Client client(plugin.api(), *usb);
        EXPECT_EQ(client.identity().product, "QV-F1200");
    }
    ::unsetenv("VELTA_FW_DIR");
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(scanner.with_device([](emu::Emulator& d) { return d.firmware_running(); }));
}

TEST_F(UsbTest, UnpluggedMidScanEndsCleanlyAndTheScannerOpensAgain) {
    FakeUsbScanner& scanner = plug();
    const std::size_t files = open_files();
    {
        const auto usb = open();
        EXPECT_GT(open_files(), files);
        PageStore store;
        store.after_lines = [&](std::size_t) { scanner.unplug(); };
        try {
            scan(*usb, colour_strip(), store);
            ADD_FAILURE() << "the scan went on without the device";
        } catch (const HostError& e) {
            EXPECT_STREQ(e.what(), "the scanner usb:001:004 was disconnected");
        }
        EXPECT_TRUE(usb->disconnected());
        // Every later transfer fails at once, without waiting.
        std::uint8_t byte = 0;
        EXPECT_FALSE(usb->read(&byte, 1));
    }
    EXPECT_EQ(open_files(), files);
    EXPECT_EQ(host::find_usb_devices(selectors).size(), 0u);

    // Plugged in again, it comes back at another address.
    plug({.address = {1, 5}});
    const auto usb = open({1, 5});
    PageStore store;
    EXPECT_EQ(scan(*usb, colour_strip(), store).at(0).size(), 100u * 2550 * 3);
}

// A stalled endpoint is cleared and the transfer tried again once: one stall costs nothing,
// wherever it comes; a second in a row fails the transfer.
TEST_F(UsbTest, AStallIsClearedAndRetriedOnce) {
    const std::vector<Page> reference = scan_in_process({}, colour_strip());
    struct Case {
        const char* name;
        Direction direction;
        bool at_start;  // else after the first block of the image
    };
    const Case cases[] = {{"in, mid-scan", Direction::in, false}, {"out, at the start", Direction::out, true}};
    std::uint8_t device = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UsbAddress at{1, device++};
        FakeUsbScanner& scanner = plug({.address = at});
        const auto usb = open(at);
        if (c.at_start) scanner.stall(c.direction, 1);
        PageStore store;
        bool struck = c.at_start;
        store.after_lines = [&](std::size_t) {
            if (!std::exchange(struck, true)) scanner.stall(c.direction, 1);
        };
        const std::vector<Page> pages = scan(*usb, colour_strip(), store);
        EXPECT_EQ(scanner.requests().clear_halts, 1);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_TRUE(pages[0] == reference.at(0));
    }
}

// A fault of the link in the middle of the image fails the scan with the client's message;
// the interface is given back and no file stays open.
TEST_F(UsbTest, LinkFaultsMidScanEndTheScanCleanly) {
    struct Case {
        const char* name;
        std::function<void(FakeUsbScanner&)> fault;
        std::chrono::milliseconds timeout;
        int clear_halts;
        bool discarded;  // the host gave up waiting
    };
    const Case cases[] = {
        // The second stall meets the read after the plug-in's cancel of the capture.
        {"stalls twice", [](FakeUsbScanner& s) { s.stall(Direction::in, 2); }, quick().timeout, 2, false},
        {"never answers", [](FakeUsbScanner& s) { s.go_silent(); }, std::chrono::milliseconds(200), 0, true},
        // A timeout of 0 is libusb's "wait for ever": the transfer still gives up.
        {"never answers, timeout 0", [](FakeUsbScanner& s) { s.go_silent(); }, std::chrono::milliseconds(0), 0, true},
        {"stops half-way", [](FakeUsbScanner& s) { s.cut_short(); }, quick().timeout, 0, false},
        {"transfer error",
         [](FakeUsbScanner& s) { s.with_device([](emu::Emulator& d) { d.faults().fail_transfer(1); }); },
         quick().timeout, 0, false},
    };
    std::uint8_t device = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UsbAddress at{1, device++};
        FakeUsbScanner& scanner = plug({.address = at});
        const std::size_t files = open_files();
        {
            const auto usb = open(at, {c.timeout});
            PageStore store;
            bool struck = false;
            store.after_lines = [&](std::size_t) {
                if (!std::exchange(struck, true)) c.fault(scanner);
            };
            try {
                scan(*usb, colour_strip(), store);
                ADD_FAILURE() << "the scan went through";
            } catch (const HostError& e) {
                EXPECT_THAT(e.what(), HasSubstr("the scanner stopped sending image data after 34 of 100 lines"));
            }
            EXPECT_FALSE(usb->disconnected());
        }
        const Requests r = scanner.requests();
        EXPECT_EQ(r.releases, 1);
        EXPECT_EQ(r.clear_halts, c.clear_halts);
        EXPECT_EQ(r.discards > 0, c.discarded);
        EXPECT_EQ(open_files(), files);
    }
}

}  // namespace
}  // namespace quorvel::usbtest
