/*
 * Drives one scanner over a pair of USB bulk endpoints. Construction runs open(), which looks the
 * address up in the bus snapshot, checks it against the selectors, picks the endpoints, opens the
 * handle, moves a kernel driver aside and claims the interface; close() undoes whatever part of
 * that was reached. Reads and writes share transfer(), which moves the exact length or fails, and
 * which remembers when the device has gone so that later calls fail at once.
 */
#include "host/usb_transport.h"

#include <libusb.h>

#include <algorithm>
#include <climits>

#include "host/error.h"

namespace quorvel::host {

namespace {

const char* const hint_cable =
    "check the cable and that the scanner is switched on; its address changes when it is "
    "plugged in again (quorvel-scan -L lists the scanners)";

UsbOpenError usb_not_found(UsbAddress address) {
    return UsbOpenError(UsbOpenFailure::not_found, "no USB device at " + usb_device_name(address), hint_cable);
}

// An interface of -1 means that no usable pair was found; 0 is a valid interface number.
struct Endpoints {
    int interface = -1;
    std::uint8_t in = 0;
    std::uint8_t out = 0;
};

// The first interface with a bulk endpoint in each direction, in its first setting.
Endpoints bulk_endpoints(libusb_device* device) {
    Endpoints found;
    libusb_config_descriptor* config = nullptr;
    // An unconfigured device has no active configuration and so ends up reported as having no
    // endpoints.
    if (libusb_get_active_config_descriptor(device, &config) != 0) return found;
    for (int i = 0; i < config->bNumInterfaces && found.interface < 0; ++i) {
        if (config->interface[i].num_altsetting < 1) continue;
        const libusb_interface_descriptor& setting = config->interface[i].altsetting[0];
        std::uint8_t in = 0, out = 0;
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = setting.endpoint[e];
            // The low two bits of the attributes hold the transfer type; the rest do not matter
            // for this choice.
            if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
            // The top bit of the address gives the direction: 0x81 goes to `in`, 0x02 to `out`.
            // Zero can mark an empty slot because endpoint 0 is the control endpoint, never a bulk
            // one.
            std::uint8_t& slot = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) ? in : out;
            if (slot == 0) slot = ep.bEndpointAddress;
        }
        // The interface's own number is kept, not the loop index: libusb's claim and detach calls
        // take that number, and the two can differ.
        if (in != 0 && out != 0) found = {setting.bInterfaceNumber, in, out};
    }
    libusb_free_config_descriptor(config);
    return found;
}

}  // namespace

UsbTransport::UsbTransport(UsbAddress address, const std::vector<UsbSelector>& selectors,
                           UsbSettings settings)
    : address_(address), settings_(settings) {
    // A destructor does not run for an object whose constructor throws, so a handle or detached
    // driver left by a partial open() must be given back here.
    try {
        open(selectors);
    } catch (...) {
        close();
        throw;
    }
}

UsbTransport::~UsbTransport() { close(); }

void UsbTransport::open(const std::vector<UsbSelector>& selectors) {
    const std::string where = usb_device_name(address_);
    const UsbBus::Entry* entry = bus_.find(address_);
    if (entry == nullptr) throw usb_not_found(address_);
    id_ = entry->id;
    // Being attached is not enough: an address given by the caller is opened only if a selector
    // also picks it.
    if (!selects(selectors, id_, address_)) {
        throw UsbOpenError(UsbOpenFailure::not_configured,
                           "the USB device at " + where + " (id " + usb_id_text(id_) + ") is not a configured scanner",
                           "if it is one, add the line 'usb " + usb_id_text(id_) + "' to quorvel.conf");
    }
    const Endpoints endpoints = bulk_endpoints(entry->device);
    if (endpoints.interface < 0) {
        throw UsbOpenError(UsbOpenFailure::no_endpoints, "the USB device at " + where + " has no bulk endpoints in and out",
                           "it is not a scanner this driver can drive; check the ids in quorvel.conf");
    }
    interface_ = endpoints.interface;
    in_ = endpoints.in;
    out_ = endpoints.out;

    const int opened = libusb_open(entry->device, &handle_);
    if (opened != 0) {
        // close() takes a non-null handle as open, so a failed open must leave it null.
        handle_ = nullptr;
        if (opened == LIBUSB_ERROR_ACCESS) throw usb_permission_error(address_);
        if (opened == LIBUSB_ERROR_NO_DEVICE) throw usb_not_found(address_);
        throw HostError("cannot open the scanner " + where + ": " + libusb_strerror(opened), hint_cable);
    }
    // Only a driver that is bound is taken off, and it is given back on close.
    if (libusb_kernel_driver_active(handle_, interface_) == 1) {
        // NOT_FOUND means the driver let go between the check and this call; the claim can go
        // ahead, and detached_ stays false so that close() attaches nothing.
        const int detached = libusb_detach_kernel_driver(handle_, interface_);
        if (detached != 0 && detached != LIBUSB_ERROR_NOT_FOUND) {
            throw HostError("cannot take the scanner " + where + " from its kernel driver: " +
                                libusb_strerror(detached),
                            "unload the driver that holds it, or run as a user allowed to");
        }
        detached_ = detached == 0;
    }
    // Claiming comes after the detach because a bound kernel driver would make it fail as busy.
    const int claimed = libusb_claim_interface(handle_, interface_);
    if (claimed == LIBUSB_ERROR_BUSY) {
        throw UsbOpenError(UsbOpenFailure::busy, "the scanner " + where + " is in use by another program",
                           "close the other scanning program or SANE daemon and try again");
    }
    if (claimed == LIBUSB_ERROR_ACCESS) throw usb_permission_error(address_);
    if (claimed != 0) {
        throw HostError("cannot claim the scanner " + where + ": " + libusb_strerror(claimed), hint_cable);
    }
    claimed_ = true;
}

// The order matters: the kernel driver cannot bind again while the interface is claimed, and both
// steps need the open handle. The reset state makes a second call do nothing.
void UsbTransport::close() {
    if (handle_ != nullptr) {
        // Each step may fail on an unplugged device; the next still runs.
        if (claimed_) libusb_release_interface(handle_, interface_);
        if (detached_) libusb_attach_kernel_driver(handle_, interface_);
        libusb_close(handle_);
        handle_ = nullptr;
    }
    claimed_ = detached_ = false;
}

bool UsbTransport::read(std::uint8_t* buffer, std::size_t length) {
    return transfer(in_, buffer, length);
}

bool UsbTransport::write(const std::uint8_t* buffer, std::size_t length) {
    // libusb takes one buffer type both ways; it only reads an OUT buffer.
    return transfer(out_, const_cast<std::uint8_t*>(buffer), length);
}

bool UsbTransport::transfer(std::uint8_t endpoint, std::uint8_t* data, std::size_t length) {
    // Nothing to move needs no bus traffic: a zero-length packet means something to a device.
    if (length == 0) return !gone_;
    // libusb takes the length as an int, so a larger one is refused rather than cut.
    if (gone_ || handle_ == nullptr || length > INT_MAX) return false;
    // libusb waits without end for a timeout of 0.
    const auto timeout = static_cast<unsigned>(std::clamp<long long>(settings_.timeout.count(), 1, UINT_MAX));
    // `done` counts bytes over all rounds, and the timeout applies to each round, not to the whole
    // length.
    std::size_t done = 0;
    bool halt_cleared = false;
    while (done < length) {
        const int wanted = static_cast<int>(length - done);
        int moved = 0;
        const int result = libusb_bulk_transfer(handle_, endpoint, data + done, wanted, &moved, timeout);
        // Bytes can have moved even when the call reports an error, so they are counted before the
        // result is looked at. If 512 are wanted and the endpoint stalls after 128, the retry asks
        // for 384 at offset 128.
        done += static_cast<std::size_t>(moved);
        if (result == 0) {
            if (moved < wanted) return false;  // a short packet ended the transfer early
            continue;
        }
        // A stalled endpoint is cleared and the rest of the transfer tried once more.
        if (result == LIBUSB_ERROR_PIPE && !halt_cleared) {
            // Set before clearing, so a second stall in the same transfer fails instead of
            // looping.
            halt_cleared = true;
            if (libusb_clear_halt(handle_, endpoint) == 0) continue;
        }
        // A timeout or other error fails this transfer alone; only a missing device makes the
        // later ones fail without trying the bus.
        if (result == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
        return false;
    }
    return true;
}

}  // namespace quorvel::host
