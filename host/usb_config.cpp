/*
 * Turns the words after `usb` on a configuration line into a selector, either an id pair or a bus
 * address, and matches attached devices against a list of such selectors. Text is cut into words,
 * each number is range-checked by one shared helper, and failure travels up as an empty optional
 * until parse_usb_selector turns it into a HostError. The formatting functions write forms that
 * the parsers here read back.
 */
#include "host/usb_config.h"

#include <algorithm>
#include <cstdio>

#include "host/error.h"

namespace quorvel::host {

namespace {

// The configuration's reader reports the message alone, so it says how to write the line.
const char* const usb_line_forms =
    " (write usb 0xVVVV 0xPPPP, the vendor and product id in hex that lsusb shows; "
    "usb /dev/bus/usb/BBB/DDD; or usb BBB:DDD)";

// The returned views point into `text`, so the caller's characters must outlive them.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    for (;;) {
        at = text.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos) return out;
        // The last word has no separator after it; npos is then cut down to the end of the text.
        const std::size_t end = std::min(text.find_first_of(" \t\r", at), text.size());
        out.push_back(text.substr(at, end - at));
        at = end;
    }
}

std::optional<unsigned> number(std::string_view digits, int base, unsigned high) {
    // Five digits at most keep the sum far from overflow, even in hex (0xFFFFF).
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        // 99 exceeds either base in use, so a sign, space or stray separator fails the test below,
        // as does a hex letter in base 10.
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : 99;
        if (d >= base) return std::nullopt;
        value = value * base + d;
    }
    if (value > high) return std::nullopt;
    return value;
}

std::optional<std::uint16_t> hex_id(std::string_view word) {
    if (!word.starts_with("0x") && !word.starts_with("0X")) return std::nullopt;
    const auto v = number(word.substr(2), 16, 0xFFFF);
    // number() lets five digits through, so the length is checked too: 0x004A9 is in range but is
    // refused.
    if (!v || word.size() > 6) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

// Bus numbers start at 1, device addresses run from 1 to 127.
std::optional<UsbAddress> address(std::string_view bus, std::string_view device) {
    const auto b = number(bus, 10, 255), d = number(device, 10, 127);
    if (!b || !d || *b == 0 || *d == 0) return std::nullopt;
    return UsbAddress{static_cast<std::uint8_t>(*b), static_cast<std::uint8_t>(*d)};
}

// Splits at the first separator only; a second one lands in the device part and fails as a digit,
// so 001:004:2 gives nothing.
std::optional<UsbAddress> split_address(std::string_view text, char separator) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    return address(text.substr(0, at), text.substr(at + 1));
}

}  // namespace

UsbSelector parse_usb_selector(std::string_view arguments) {
    const std::vector<std::string_view> w = words(arguments);
    std::string given;
    for (std::string_view word : w) given += (given.empty() ? "" : " ") + std::string(word);
    // A malformed pair or address falls through to the throw at the end, as does any other word
    // count.
    if (w.size() == 2) {
        const auto vendor = hex_id(w[0]), product = hex_id(w[1]);
        if (vendor && product) return UsbId{*vendor, *product};
    } else if (w.size() == 1) {
        constexpr std::string_view node = "/dev/bus/usb/";
        const auto a = w[0].starts_with(node) ? split_address(w[0].substr(node.size()), '/')
                                              : split_address(w[0], ':');
        if (a) return *a;
    }
    throw HostError("'usb" + (given.empty() ? "" : " " + given) + "' names no USB device" + usb_line_forms, "");
}

// An empty list selects nothing.
bool selects(const std::vector<UsbSelector>& selectors, UsbId id, UsbAddress address) {
    for (const UsbSelector& s : selectors) {
        if (std::holds_alternative<UsbId>(s) ? std::get<UsbId>(s) == id
                                             : std::get<UsbAddress>(s) == address) {
            return true;
        }
    }
    return false;
}

std::string usb_device_name(UsbAddress a) {
    char text[16];
    std::snprintf(text, sizeof text, "usb:%03u:%03u", a.bus, a.device);
    return text;
}

// Zero padding is optional on the way in: usb:1:4 and usb:001:004 give the same address.
std::optional<UsbAddress> parse_usb_device_name(std::string_view name) {
    if (!name.starts_with("usb:")) return std::nullopt;
    return split_address(name.substr(4), ':');
}

std::string usb_id_text(UsbId id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x 0x%04x", id.vendor, id.product);
    return text;
}

}  // namespace quorvel::host
