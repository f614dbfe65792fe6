#include "host/transport.h"

#include <atomic>

#include "host/error.h"

namespace quorvel::host {

namespace {

std::atomic<Transport*> bound{nullptr};

ssize_t read_bytes(void* buffer, size_t length) {
    Transport* transport = bound.load();
    if (transport == nullptr) return 0;
    return transport->read(static_cast<std::uint8_t*>(buffer), length)
               ? static_cast<ssize_t>(length == 0 ? 1 : length)
               : 0;
}

ssize_t write_bytes(void* buffer, size_t length) {
    Transport* transport = bound.load();
    if (transport == nullptr) return 0;
    return transport->write(static_cast<const std::uint8_t*>(buffer), length)
               ? static_cast<ssize_t>(length == 0 ? 1 : length)
               : 0;
}

}  // namespace

TransportBinding::TransportBinding(Transport& transport) {
    Transport* expected = nullptr;
    if (!bound.compare_exchange_strong(expected, &transport)) {
        throw HostError("a device is already open in this process",
                        "close it first: the plug-in drives one device at a time");
    }
}

TransportBinding::~TransportBinding() { bound.store(nullptr); }

io_callback* TransportBinding::read_callback() { return &read_bytes; }
io_callback* TransportBinding::write_callback() { return &write_bytes; }

}  // namespace quorvel::host
