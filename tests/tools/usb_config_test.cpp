/*
 * Checks the text side of choosing a USB device: parsing a selector from the configuration,
 * matching selectors against a device, and converting device names and ids to text and back. Valid
 * forms are compared as parsed values, while refused ones are compared by their whole message, so
 * a change of wording fails here too.
 */
#include <gtest/gtest.h>

#include "host/error.h"
#include "host/usb_config.h"

namespace quorvel::host::testing {
namespace {

// Turns the outcome into text, so that a selector accepted by mistake shows up as "(accepted)" in
// the comparison. Exceptions other than HostError pass through and fail the test.
std::string refusal(const std::string& arguments) {
    try {
        parse_usb_selector(arguments);
    } catch (const HostError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(UsbConfig, TakesEachFormOfSelector) {
    const std::pair<const char*, UsbSelector> cases[] = {
        {"0x0000 0x0001", UsbId{0x0000, 0x0001}},
        {" \t0XaBcD   0xef ", UsbId{0xABCD, 0x00EF}},
        {"/dev/bus/usb/002/017", UsbAddress{2, 17}},
        {"3:5", UsbAddress{3, 5}},
        {"255:127", UsbAddress{255, 127}},
    };
    for (const auto& [text, selector] : cases) EXPECT_EQ(parse_usb_selector(text), selector) << text;
}

TEST(UsbConfig, RefusesWhatNamesNoDeviceAndSaysHowToWriteIt) {
    const std::string forms = " (write usb 0xVVVV 0xPPPP, the vendor and product id in hex that "
                              "lsusb shows; usb /dev/bus/usb/BBB/DDD; or usb BBB:DDD)";
    for (const char* text : {"", "0x0000", "1234 5678", "0x10000 0x1", "0x 0x1", "0xg1 0x1",
                             "0x1 0x2 0x3", "0:5", "1:0", "1:128", "256:1", "1:2:3", "1:",
                             "/dev/bus/usb/001", "/dev/bus/usb/001/004/", "usb:001:004"}) {
        // Empty input must be quoted as 'usb' with no trailing blank.
        const std::string given = *text ? std::string(" ") + text : "";
        EXPECT_EQ(refusal(text), "'usb" + given + "' names no USB device" + forms);
    }
    // The message quotes the words without their surrounding blanks.
    EXPECT_EQ(refusal("  0x12   "), "'usb 0x12' names no USB device" + forms);
}

TEST(UsbConfig, SelectsByIdOrByAddress) {
    const std::vector<UsbSelector> selectors = {UsbId{0x0000, 0x0001}, UsbAddress{2, 3}};
    EXPECT_TRUE(selects(selectors, {0x0000, 0x0001}, {1, 4}));
    EXPECT_TRUE(selects(selectors, {0x0000, 0x0009}, {2, 3}));
    // Both pairs are the listed ones with their halves swapped, which catches a comparison that
    // mixes up the fields.
    EXPECT_FALSE(selects(selectors, {0x0001, 0x0000}, {3, 2}));
    EXPECT_FALSE(selects({}, {0x0000, 0x0001}, {2, 3}));
}

TEST(UsbConfig, DeviceNames) {
    EXPECT_EQ(usb_device_name({1, 4}), "usb:001:004");
    EXPECT_EQ(usb_device_name({255, 127}), "usb:255:127");
    EXPECT_EQ(parse_usb_device_name("usb:001:004"), (UsbAddress{1, 4}));
    EXPECT_EQ(parse_usb_device_name("usb:2:17"), (UsbAddress{2, 17}));
    for (const char* name : {"usb:001", "usb:001:000", "usb:1:4:5", "emulator", "usb 001:004", "USB:001:004"}) {
        EXPECT_FALSE(parse_usb_device_name(name).has_value()) << name;
    }
    EXPECT_EQ(usb_id_text({0x0AB0, 0x00cd}), "0x0ab0 0x00cd");
}

}  // namespace
}  // namespace quorvel::host::testing
