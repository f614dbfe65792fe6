// Which USB devices are scanners to drive, as the `usb` lines of quorvel.conf select them,
// and the names (usb:BBB:DDD) the front ends give them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::host {

struct UsbId {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    bool operator==(const UsbId&) const = default;
};

// Where a device sits now; the address changes when it is plugged in again.
struct UsbAddress {
    std::uint8_t bus = 0;
    std::uint8_t device = 0;
    bool operator==(const UsbAddress&) const = default;
};

using UsbSelector = std::variant<UsbId, UsbAddress>;

// The words after `usb` on a quorvel.conf line: "0xVVVV 0xPPPP", "/dev/bus/usb/BBB/DDD"
// or "BBB:DDD". Throws HostError saying what is wrong and how to write it.
UsbSelector parse_usb_selector(std::string_view arguments);

bool selects(const std::vector<UsbSelector>& selectors, UsbId id, UsbAddress address);

// "usb:001:004".
std::string usb_device_name(UsbAddress address);
// The address in a device name, or nothing when the name is not of that form.
std::optional<UsbAddress> parse_usb_device_name(std::string_view name);

// "0xVVVV 0xPPPP", as a configuration line writes it.
std::string usb_id_text(UsbId id);

}  // namespace quorvel::host
