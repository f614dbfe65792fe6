// Finding, opening and giving back a USB scanner, and how the transfers fail.
#include "usb_fixture.h"

#include "host/usb_devices.h"

namespace quorvel::usbtest {
namespace {

using host::HostError;
using host::UsbAddress;
using host::UsbId;

std::vector<std::string> names(const std::vector<host::UsbDevice>& devices) {
    std::vector<std::string> out;
    for (const host::UsbDevice& d : devices) out.push_back(d.name());
    return out;
}

TEST_F(UsbTest, FindsTheDevicesTheConfigurationSelects) {
    plug({.address = {2, 3}, .id = {0x0000, 0x0003}});
    plug({.address = {1, 5}, .id = {0x0000, 0x0002}});
    plug({.address = {1, 4}, .id = {0x0000, 0x0001}});
    const std::pair<std::vector<host::UsbSelector>, std::vector<std::string>> cases[] = {
        {{UsbId{0x0000, 0x0001}}, {"usb:001:004"}},
        {{UsbAddress{2, 3}, UsbId{0x0000, 0x0001}}, {"usb:001:004", "usb:002:003"}},
        {{UsbId{0x0000, 0x0003}, UsbAddress{1, 5}}, {"usb:001:005", "usb:002:003"}},
        {{UsbId{0x0001, 0x0001}, UsbAddress{1, 6}}, {}},
        {{}, {}},
    };
    for (const auto& [selectors, expected] : cases) {
        const std::vector<host::UsbDevice> found = host::find_usb_devices(selectors);
        EXPECT_EQ(names(found), expected);
        for (const host::UsbDevice& d : found) EXPECT_TRUE(d.accessible) << d.name();
    }
    EXPECT_EQ(host::find_usb_devices({UsbAddress{2, 3}}).at(0).id, (UsbId{0x0000, 0x0003}));
}

TEST_F(UsbTest, ClaimsTheInterfaceAndGivesBackWhatItTook) {
    for (const bool driver : {false, true}) {
        SCOPED_TRACE(driver ? "a kernel driver is bound" : "no kernel driver");
        const UsbAddress at{1, static_cast<std::uint8_t>(driver ? 5 : 4)};
        FakeUsbScanner& scanner = plug({.address = at, .kernel_driver = driver});
        {
            const auto usb = open(at);
            const Requests open = scanner.requests();
            EXPECT_EQ(open.claims, 1);
            EXPECT_EQ(open.disconnects, driver ? 1 : 0);
            EXPECT_EQ(open.releases, 0);
            EXPECT_EQ(open.connects, 0);
            EXPECT_EQ(usb->name(), "scanner " + scanner.name());
        }
        const Requests closed = scanner.requests();
        EXPECT_EQ(closed.releases, 1);
        EXPECT_EQ(closed.connects, driver ? 1 : 0);
    }
}

}  // namespace
}  // namespace quorvel::usbtest
