/*
 * Takes one snapshot of the attached USB devices through libusb and filters it by the configured
 * selectors. The constructor fills and sorts the entries once, and lookups then read only that
 * snapshot, so a device plugged in later is not seen. The device pointers in the entries stay good
 * only while the UsbBus lives.
 */
#include "host/usb_devices.h"

#include <libusb.h>

#include <algorithm>

namespace quorvel::host {

UsbBus::UsbBus() {
    if (libusb_init(&context_) != 0) {
        context_ = nullptr;
        return;
    }
    // A failed listing returns a negative count, so the loop does not run and the entries stay
    // empty.
    const ssize_t count = libusb_get_device_list(context_, &list_);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list_[i], &descriptor) != 0) continue;
        entries_.push_back({list_[i],
                            {descriptor.idVendor, descriptor.idProduct},
                            {libusb_get_bus_number(list_[i]), libusb_get_device_address(list_[i])}});
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.address.bus != b.address.bus ? a.address.bus < b.address.bus
                                              : a.address.device < b.address.device;
    });
}

UsbBus::~UsbBus() {
    // The 1 also drops the list's reference on each device; this has to happen before the context
    // is closed.
    if (list_ != nullptr) libusb_free_device_list(list_, 1);
    if (context_ != nullptr) libusb_exit(context_);
}

const UsbBus::Entry* UsbBus::find(UsbAddress address) const {
    for (const Entry& e : entries_) {
        if (e.address == address) return &e;
    }
    return nullptr;
}

std::vector<UsbDevice> find_usb_devices(const std::vector<UsbSelector>& selectors) {
    std::vector<UsbDevice> found;
    if (selectors.empty()) return found;
    // The session ends on return, so the results carry address and id but no libusb pointer.
    const UsbBus bus;
    for (const UsbBus::Entry& e : bus.devices()) {
        if (!selects(selectors, e.id, e.address)) continue;
        // Opening without claiming tells whether the device node lets this user in.
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(e.device, &handle);
        if (opened == 0) libusb_close(handle);
        // Only a refusal for lack of rights marks the device inaccessible; one that fails to open
        // for another reason is still listed as accessible.
        found.push_back({e.address, e.id, opened != LIBUSB_ERROR_ACCESS});
    }
    return found;
}

UsbOpenError usb_permission_error(UsbAddress address) {
    return UsbOpenError(UsbOpenFailure::access_denied, "no permission to open the scanner " + usb_device_name(address),
                        "install the udev rule 55-quorvel.rules with the scanner's id and plug the "
                        "scanner in again, or add the user to the group scanner (the README tells how)");
}

}  // namespace quorvel::host
