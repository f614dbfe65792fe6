// What carries device bytes between the plug-in and a scanner: the in-process emulator or
// a USB device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "quorvel/plugin.h"

namespace quorvel::host {

class Transport {
public:
    virtual ~Transport() = default;
    // Each call moves exactly `length` bytes or fails.
    virtual bool read(std::uint8_t* buffer, std::size_t length) = 0;
    virtual bool write(const std::uint8_t* buffer, std::size_t length) = 0;
    // A short name for messages ("emulator").
    virtual std::string name() const = 0;
    // The device has gone (unplugged, switched off), as far as the transport can tell;
    // the plug-in sees only that a transfer failed.
    virtual bool disconnected() const { return false; }
};

// The plug-in's callbacks carry no context, so the transport they reach is process-wide:
// one device at a time, like the plug-in itself. The binding lasts as long as this object.
class TransportBinding {
public:
    explicit TransportBinding(Transport& transport);  // throws HostError if one is bound
    ~TransportBinding();
    TransportBinding(const TransportBinding&) = delete;
    TransportBinding& operator=(const TransportBinding&) = delete;

    static io_callback* read_callback();
    static io_callback* write_callback();

    // The plug-in waits out a busy device without telling the host, and gives up after a
    // limit; then the last thing the device said is a status reply that it is busy.
    bool device_stayed_busy() const;
};

}  // namespace quorvel::host
