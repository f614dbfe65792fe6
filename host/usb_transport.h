// A scanner on USB, reached through libusb.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "host/transport.h"
#include "host/usb_config.h"
#include "host/usb_devices.h"

struct libusb_device_handle;

namespace quorvel::host {

struct UsbSettings {
    // The longest a single transfer may take. A working scanner answers within a block's
    // time and the carriage's travel to the area; a silent one must not hang the host.
    std::chrono::milliseconds timeout{30000};
};

// Owns the opened device and its claimed interface from construction to destruction, so
// every way out of a scan, an unplugged device included, gives them back.
class UsbTransport : public Transport {
public:
    // Opens the device at `address` if the selectors pick it and claims the first interface
    // with a bulk endpoint each way. Throws UsbOpenError for what a front end tells apart,
    // HostError for the rest, each saying what to check.
    UsbTransport(UsbAddress address, const std::vector<UsbSelector>& selectors,
                 UsbSettings settings = {});
    ~UsbTransport() override;
    UsbTransport(const UsbTransport&) = delete;
    UsbTransport& operator=(const UsbTransport&) = delete;

    // A short, stalled (after one cleared halt and retry), timed-out or failed transfer
    // fails; after the device is gone every transfer fails at once.
    bool read(std::uint8_t* buffer, std::size_t length) override;
    bool write(const std::uint8_t* buffer, std::size_t length) override;
    std::string name() const override { return "scanner " + usb_device_name(address_); }
    bool disconnected() const override { return gone_; }

    UsbId id() const { return id_; }

private:
    void open(const std::vector<UsbSelector>& selectors);
    void close();
    bool transfer(std::uint8_t endpoint, std::uint8_t* data, std::size_t length);

    UsbBus bus_;
    UsbAddress address_;
    UsbId id_;
    UsbSettings settings_;
    libusb_device_handle* handle_ = nullptr;
    int interface_ = -1;
    std::uint8_t in_ = 0;
    std::uint8_t out_ = 0;
    bool claimed_ = false;
    bool detached_ = false;  // a kernel driver was bound and is given back on close
    bool gone_ = false;
};

}  // namespace quorvel::host
