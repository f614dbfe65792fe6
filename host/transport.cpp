#include "host/transport.h"

#include <algorithm>
#include <atomic>

#include "host/error.h"
#include "host/trace.h"

namespace quorvel::host {

namespace {

std::atomic<Transport*> bound{nullptr};

// The device's status request (as the plug-in frames it, in one write) and the busy bits of
// the first byte of its two-byte reply.
constexpr std::uint8_t device_status_request[2] = {0x1B, 0x03};
constexpr std::size_t device_status_length = 2;
constexpr std::uint8_t device_busy_bits = 0x40 | 0x02;

// Where the last device exchange left off (a front end may drive the plug-in from a thread
// of its own).
enum class Watch { other, status_asked, busy };
std::atomic<Watch> watch{Watch::other};
// The bound binding's observer of busy replies.
std::atomic<const std::function<void()>*> busy_observer{nullptr};

// While the flag it points to is set, status requests fail before they reach the device.
std::atomic<const std::atomic<bool>*> stop_flag{nullptr};
std::atomic<bool> stopped{false};

ssize_t read_bytes(void* buffer, size_t length) {
    Transport* transport = bound.load();
    if (transport == nullptr) return 0;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    const bool ok = transport->read(bytes, length);
    trace_device_transfer(false, bytes, length, ok);
    const bool status = watch == Watch::status_asked && ok && length == device_status_length;
    watch = status && (bytes[0] & device_busy_bits) != 0 ? Watch::busy : Watch::other;
    if (watch == Watch::busy) {
        const std::function<void()>* told = busy_observer.load();
        if (told != nullptr && *told) (*told)();
    }
    return ok ? static_cast<ssize_t>(length == 0 ? 1 : length) : 0;
}

ssize_t write_bytes(void* buffer, size_t length) {
    Transport* transport = bound.load();
    if (transport == nullptr) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const bool status_request = length == sizeof device_status_request &&
                                std::equal(bytes, bytes + length, device_status_request);
    const std::atomic<bool>* stop = stop_flag.load();
    if (status_request && stop != nullptr && stop->load()) {
        stopped = true;
        watch = Watch::other;
        trace_device_transfer(true, bytes, length, false);  // as the plug-in saw it
        return 0;
    }
    const bool ok = transport->write(bytes, length);
    trace_device_transfer(true, bytes, length, ok);
    watch = ok && status_request ? Watch::status_asked : Watch::other;
    return ok ? static_cast<ssize_t>(length == 0 ? 1 : length) : 0;
}

}  // namespace

TransportBinding::TransportBinding(Transport& transport) {
    Transport* expected = nullptr;
    if (!bound.compare_exchange_strong(expected, &transport)) {
        throw HostError("a device is already open in this process",
                        "close it first: the plug-in drives one device at a time");
    }
    watch = Watch::other;
    stop_at_status_request(nullptr);
    busy_observer.store(&on_busy_);
}

TransportBinding::~TransportBinding() {
    busy_observer.store(nullptr);
    stop_at_status_request(nullptr);
    bound.store(nullptr);
}

bool TransportBinding::device_stayed_busy() const { return watch == Watch::busy; }

void TransportBinding::stop_at_status_request(const std::atomic<bool>* flag) {
    stopped = false;
    stop_flag = flag;
}

bool TransportBinding::stopped_at_status_request() const { return stopped; }

io_callback* TransportBinding::read_callback() { return &read_bytes; }
io_callback* TransportBinding::write_callback() { return &write_bytes; }

}  // namespace quorvel::host
