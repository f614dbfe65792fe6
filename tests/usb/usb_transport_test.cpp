// Finding, opening and giving back a USB scanner, and how the transfers fail.
#include "usb_fixture.h"

#include <optional>
#include <tuple>

#include "host/usb_devices.h"

namespace quorvel::usbtest {
namespace {

using host::HostError;
using host::UsbAddress;
using host::UsbId;

// Keeps the order of the devices, so a comparison of names also checks how the search sorted them.
std::vector<std::string> names(const std::vector<host::UsbDevice>& devices) {
    std::vector<std::string> out;
    for (const host::UsbDevice& d : devices) out.push_back(d.name());
    return out;
}

// The devices are plugged in with the highest address first, while the expected lists run by bus
// and then device number. Neither the order of plugging nor that of the selectors may show in the
// result.
TEST_F(UsbTest, FindsTheDevicesTheConfigurationSelects) {
    plug({.address = {2, 3}, .id = {0x0000, 0x0003}});
    plug({.address = {1, 5}, .id = {0x0000, 0x0002}});
    plug({.address = {1, 4}, .id = {0x0000, 0x0001}});
    // In the third case the id picks usb:002:003 and the address picks usb:001:005, yet
    // usb:001:005 comes first. An unmatched id, an address with nothing plugged in and an empty
    // selector list all find nothing.
    const std::pair<std::vector<host::UsbSelector>, std::vector<std::string>> cases[] = {
        {{UsbId{0x0000, 0x0001}}, {"usb:001:004"}},
        {{UsbAddress{2, 3}, UsbId{0x0000, 0x0001}}, {"usb:001:004", "usb:002:003"}},
        {{UsbId{0x0000, 0x0003}, UsbAddress{1, 5}}, {"usb:001:005", "usb:002:003"}},
        {{UsbId{0x0001, 0x0001}, UsbAddress{1, 6}}, {}},
        {{}, {}},
    };
    for (const auto& [wanted, expected] : cases) {
        const std::vector<host::UsbDevice> found = host::find_usb_devices(wanted);
        EXPECT_EQ(names(found), expected);
        for (const host::UsbDevice& d : found) EXPECT_TRUE(d.accessible) << d.name();
    }
    EXPECT_EQ(host::find_usb_devices({UsbAddress{2, 3}}).at(0).id, (UsbId{0x0000, 0x0003}));
}

TEST_F(UsbTest, ClaimsTheInterfaceAndGivesBackWhatItTook) {
    for (const bool driver : {false, true}) {
        SCOPED_TRACE(driver ? "a kernel driver is bound" : "no kernel driver");
        // Each pass plugs its own scanner, at device 4 and then 5, so the counts of the first pass
        // can't leak into the second.
        const UsbAddress at{1, static_cast<std::uint8_t>(driver ? 5 : 4)};
        FakeUsbScanner& scanner = plug({.address = at, .kernel_driver = driver});
        {
            const auto usb = open(at);
            // A snapshot taken while the transport is alive; from here to the end of the block the
            // name hides the function open called above.
            const Requests open = scanner.requests();
            EXPECT_EQ(open.claims, 1);
            EXPECT_EQ(open.disconnects, driver ? 1 : 0);
            EXPECT_EQ(open.releases, 0);
            EXPECT_EQ(open.connects, 0);
            EXPECT_EQ(usb->name(), "scanner " + scanner.name());
        }
        // The transport was destroyed at the end of the block, so release and reconnect are
        // counted here. The driver is reconnected only if one had been disconnected.
        const Requests closed = scanner.requests();
        EXPECT_EQ(closed.releases, 1);
        EXPECT_EQ(closed.connects, driver ? 1 : 0);
    }
}

// An empty failure means either a plain HostError or a successful opening; the message tells them
// apart.
struct Refusal {
    std::optional<host::UsbOpenFailure> failure;
    std::string message;
};

Refusal refusal(UsbAddress at, const std::vector<host::UsbSelector>& selectors) {
    try {
        host::UsbTransport usb(at, selectors);
    } catch (const host::UsbOpenError& e) {
        return {e.failure(), std::string(e.what()) + "; " + e.hint()};
    } catch (const HostError& e) {
        return {std::nullopt, std::string(e.what()) + "; " + e.hint()};
    }
    return {std::nullopt, "(opened)"};
}

TEST_F(UsbTest, RefusalsSayWhatToCheckAndLeaveNothingOpen) {
    plug({.address = {1, 4}});
    plug({.address = {1, 5}, .id = {0x0000, 0x0002}});
    FakeUsbScanner& held = plug({.address = {1, 6}, .claimed_elsewhere = true});
    plug({.address = {1, 7}, .bulk = false});
    // Counted after all scanners are plugged in, so the baseline includes whatever the fakes hold
    // open, and each refusal must come back to this number.
    const std::size_t files = open_files();
    using enum host::UsbOpenFailure;
    const std::tuple<UsbAddress, host::UsbOpenFailure, std::string> cases[] = {
        {{1, 9}, not_found, "no USB device at usb:001:009; check the cable and that the scanner is switched "
                 "on; its address changes when it is plugged in again (quorvel-scan -L lists the "
                 "scanners)"},
        {{1, 5}, not_configured, "the USB device at usb:001:005 (id 0x0000 0x0002) is not a configured scanner; "
                 "if it is one, add the line 'usb 0x0000 0x0002' to quorvel.conf"},
        {{1, 6}, busy, "the scanner usb:001:006 is in use by another program; close the other scanning "
                 "program or SANE daemon and try again"},
        {{1, 7}, no_endpoints, "the USB device at usb:001:007 has no bulk endpoints in and out; it is not a "
                 "scanner this driver can drive; check the ids in quorvel.conf"},
    };
    for (const auto& [at, failure, message] : cases) {
        const Refusal r = refusal(at, {id});
        EXPECT_EQ(r.message, message);
        EXPECT_EQ(r.failure, failure) << message;
        EXPECT_EQ(open_files(), files) << message;
    }
    // The busy refusal must not have counted as a claim on the scanner held elsewhere.
    EXPECT_EQ(held.requests().claims, 0);
    // A selector by address takes a device of any id.
    EXPECT_EQ(refusal({1, 5}, {UsbAddress{1, 5}}).message, "(opened)");
}

}  // namespace
}  // namespace quorvel::usbtest
