// Whole scans through libusb and the fake device, compared with the in-process emulator.
#include "usb_fixture.h"

namespace quorvel::usbtest {
namespace {

TEST_F(UsbTest, ColourScanMatchesTheInProcessScan) {
    const std::vector<Page> reference = scan_in_process({}, colour_strip());
    FakeUsbScanner& scanner = plug();
    const auto usb = open();
    PageStore store;
    const std::vector<Page> pages = scan(*usb, colour_strip(), store);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].size(), reference.at(0).size());
    EXPECT_TRUE(pages[0] == reference[0]);
    EXPECT_GT(scanner.requests().in_transfers, 10);
}

}  // namespace
}  // namespace quorvel::usbtest
