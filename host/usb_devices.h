// The USB devices attached to this machine, and those the configuration selects.
#pragma once

#include <string>
#include <vector>

#include "host/error.h"
#include "host/usb_config.h"

struct libusb_context;
struct libusb_device;

namespace quorvel::host {

// A libusb session and the devices it saw when it began. A machine without a USB
// subsystem gives an empty list.
class UsbBus {
public:
    struct Entry {
        libusb_device* device;
        UsbId id;
        UsbAddress address;
    };

    UsbBus();
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    const std::vector<Entry>& devices() const { return entries_; }
    const Entry* find(UsbAddress address) const;

private:
    libusb_context* context_ = nullptr;
    libusb_device** list_ = nullptr;
    std::vector<Entry> entries_;
};

struct UsbDevice {
    UsbAddress address;
    UsbId id;
    bool accessible = true;  // false: this user may not open it
    std::string name() const { return usb_device_name(address); }
};

// The attached devices a selector picks, in bus and address order.
std::vector<UsbDevice> find_usb_devices(const std::vector<UsbSelector>& selectors);

// The device node does not let this user in: what it can do about that.
UsbOpenError usb_permission_error(UsbAddress address);

}  // namespace quorvel::host
