// What carries device bytes between the plug-in and a scanner: the in-process emulator or
// a USB device.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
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

    // A wait of the plug-in's (a carriage move, a busy device) polls the status. While
    // `flag` (when given) is set, those polls fail before they reach the device, so the
    // plug-in gives up the operation at its next one; each poll is a whole exchange, so the
    // device is left between commands.
    void stop_at_status_request(const std::atomic<bool>* flag);
    // Whether a poll failed so since the last stop_at_status_request.
    bool stopped_at_status_request() const;
    // Called on each status reply that says the device is busy, from the thread that
    // drives the plug-in.
    void on_busy(std::function<void()> told) { on_busy_ = std::move(told); }

private:
    std::function<void()> on_busy_;
};

}  // namespace quorvel::host
