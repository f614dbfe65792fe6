// A scanner on a fake USB bus. umockdev makes the sysfs entries and the device node that
// libusb enumerates and opens; the usbfs requests on the node are answered here, the bulk
// transfers by the emulator. Children started from this process see the same bus and
// reach the same emulator.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "host/emulator_transport.h"
#include "host/usb_config.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace quorvel::usbtest {

// The testbed: it redirects /sys and /dev of this process and of its children while it
// lives. One at a time per process.
class FakeUsbBus {
public:
    FakeUsbBus();
    ~FakeUsbBus();
    FakeUsbBus(const FakeUsbBus&) = delete;
    FakeUsbBus& operator=(const FakeUsbBus&) = delete;

    UMockdevTestbed* testbed() const { return testbed_; }
    std::string root() const;
    // Lets an unprivileged child enumerate the bus and reach the request sockets; the
    // device nodes stay writable by root only, as on a system without a udev rule.
    void admit_other_users();

private:
    UMockdevTestbed* testbed_;
};

struct Plug {
    host::UsbAddress address{1, 4};
    host::UsbId id{0x0000, 0x0001};
    bool kernel_driver = false;      // a kernel driver is bound to the interface
    bool claimed_elsewhere = false;  // another program holds the interface
    bool bulk = true;                // false: the interface has interrupt endpoints only
};

enum class Direction { in, out };

// What the host asked of the device.
struct Requests {
    int claims = 0;
    int releases = 0;
    int disconnects = 0;  // kernel driver taken off
    int connects = 0;     // kernel driver given back
    int clear_halts = 0;
    int discards = 0;
    int in_transfers = 0;
    int out_transfers = 0;
    std::vector<unsigned long> unknown;  // requests this device does not answer
};

class FakeUsbScanner {
public:
    FakeUsbScanner(FakeUsbBus& bus, const Plug& plug, const emu::DeviceConfig& config = {});
    ~FakeUsbScanner();
    FakeUsbScanner(const FakeUsbScanner&) = delete;
    FakeUsbScanner& operator=(const FakeUsbScanner&) = delete;

    // The emulator behind the device; the requests are answered on umockdev's thread.
    template <class F>
    auto with_device(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(device_.device());
    }

    // Faults of the link, for the transfers that follow.
    void stall(Direction direction, int times);  // the next `times` transfers stall
    void go_silent();                            // transfers in are never answered
    void cut_short();                            // the next transfer in stops half-way
    void unplug();                               // the device leaves the bus
    // The node as it is before a udev rule gives it to anyone: nobody may write to it.
    void lock_node();

    Requests requests() const;
    std::string name() const { return host::usb_device_name(plug_.address); }

private:
    struct Urb {
        UMockdevIoctlData* data;
        UMockdevIoctlClient* client;
    };

    static int on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
    static void on_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
    void answer(UMockdevIoctlClient* client);
    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* urb);
    void forget(UMockdevIoctlClient* client);
    void remove_from_bus();

    FakeUsbBus& bus_;
    const Plug plug_;
    const std::string node_;
    std::string syspath_;
    UMockdevIoctlBase* handler_ = nullptr;

    mutable std::mutex mutex_;
    host::EmulatorTransport device_;
    Requests requests_;
    std::deque<Urb> done_;     // completed, waiting to be reaped
    std::deque<Urb> waiting_;  // transfers in that the device does not answer
    bool driver_bound_;
    bool claimed_ = false;
    bool halted_[2] = {false, false};
    int stalls_[2] = {0, 0};
    bool silent_ = false;
    bool cut_short_ = false;
    bool gone_ = false;
    bool on_bus_ = false;
};

}  // namespace quorvel::usbtest
