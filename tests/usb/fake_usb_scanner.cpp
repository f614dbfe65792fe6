/*
 * Answers the usbfs requests of a USB client as a scanner would. The constructor adds a device
 * record to the testbed and attaches an ioctl handler to its node; from there on_ioctl() hands
 * each request to answer(), which works under mutex_. submit() runs a bulk transfer against the
 * emulator at once and queues the URB in done_, or in waiting_ when there is nothing to send. The
 * client collects finished URBs by reaping. A queued URB owns a reference to its umockdev data,
 * dropped when it is reaped, forgotten or left over at destruction.
 */
#include "fake_usb_scanner.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace quorvel::usbtest {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, as USB descriptors store numbers: 0x1234 becomes 34 12.
void put16(Bytes& b, unsigned v) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}

// Device and configuration descriptors as sysfs shows them: one interface of the vendor's
// class with an endpoint each way.
Bytes descriptors(const Plug& plug) {
    Bytes b = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
    put16(b, plug.id.vendor);
    put16(b, plug.id.product);
    b.insert(b.end(), {0x00, 0x01, 0, 0, 0, 1});
    b.insert(b.end(), {9, 2, 32, 0, 1, 1, 0, 0xC0, 50});
    b.insert(b.end(), {9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0});
    const std::uint8_t type = plug.bulk ? 0x02 : 0x03;
    const unsigned packet = plug.bulk ? 512 : 64;
    // The addresses must agree with submit(), which takes endpoint 1 for transfers in and 2 for
    // transfers out. Each round adds 7 bytes; the bulk packet size 512 goes out as 00 02.
    for (std::uint8_t address : {0x81, 0x02}) {
        b.insert(b.end(), {7, 5, address, type});
        put16(b, packet);
        b.push_back(plug.bulk ? 0 : 10);
    }
    return b;
}

std::string hex(const Bytes& bytes) {
    std::string text;
    char digits[3];
    for (std::uint8_t v : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", v);
        text += digits;
    }
    return text;
}

std::string three_digits(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%03u", v);
    return text;
}

// The record umockdev-record would write for the device: what libusb reads from sysfs and
// the udev database, and the node under /dev/bus/usb.
std::string record(const Plug& plug, const std::string& devpath) {
    // Node names need the padded numbers, such as 001/004, while the busnum and devnum attributes
    // hold plain ones.
    const std::string bus = three_digits(plug.address.bus), dev = three_digits(plug.address.device);
    return "P: " + devpath + "\n" +
           "N: bus/usb/" + bus + "/" + dev + "\n" +
           "E: DEVNAME=/dev/bus/usb/" + bus + "/" + dev + "\n" +
           "E: DEVTYPE=usb_device\n"
           "E: SUBSYSTEM=usb\n"
           "E: BUSNUM=" + bus + "\n" +
           "E: DEVNUM=" + dev + "\n" +
           "A: busnum=" + std::to_string(plug.address.bus) + "\n" +
           "A: devnum=" + std::to_string(plug.address.device) + "\n" +
           "A: bConfigurationValue=1\n"
           "A: speed=480\n"
           "H: descriptors=" + hex(descriptors(plug)) + "\n";
}

// Takes over a string allocated by GLib and frees it after copying; null becomes an empty string.
std::string take(char* owned) {
    std::string text = owned != nullptr ? owned : "";
    g_free(owned);
    return text;
}

void fail(UMockdevIoctlClient* client, int error) { umockdev_ioctl_client_complete(client, -1, error); }
void succeed(UMockdevIoctlClient* client) { umockdev_ioctl_client_complete(client, 0, 0); }

// The argument structure of a request, as local memory synced back on completion.
UMockdevIoctlData* argument(UMockdevIoctlClient* client, std::size_t size) {
    // The caller owns the returned reference and must drop it, or hand it on as answer() does with
    // a submitted URB.
    return umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, nullptr);
}

usbdevfs_urb& urb_of(UMockdevIoctlData* data) { return *reinterpret_cast<usbdevfs_urb*>(data->data); }

// Index into stalls_ and halted_: 0x81 has the direction bit set and gives 0 (in), 0x02 gives 1
// (out).
int side(unsigned endpoint) { return (endpoint & 0x80) ? 0 : 1; }

}  // namespace

FakeUsbBus::FakeUsbBus() : testbed_(umockdev_testbed_new()) {
    if (!umockdev_in_mock_environment()) {
        // A constructor that throws gets no destructor call, so the testbed is released by hand.
        g_object_unref(testbed_);
        throw std::runtime_error("the USB tests run under umockdev-wrapper");
    }
}

FakeUsbBus::~FakeUsbBus() { g_object_unref(testbed_); }

std::string FakeUsbBus::root() const { return take(umockdev_testbed_get_root_dir(testbed_)); }

// Each client binds its uevent socket in the root folder.
void FakeUsbBus::admit_other_users() { ::chmod(root().c_str(), 01777); }

FakeUsbScanner::FakeUsbScanner(FakeUsbBus& bus, const Plug& plug, const emu::DeviceConfig& config)
    : bus_(bus),
      plug_(plug),
      node_("/dev/bus/usb/" + three_digits(plug.address.bus) + "/" + three_digits(plug.address.device)),
      device_(config),
      driver_bound_(plug.kernel_driver) {
    // Bus 1, device 4 gives a path ending in /usb1/1-4, while the node is /dev/bus/usb/001/004.
    const std::string devpath = "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(plug.address.bus) +
                                "/" + std::to_string(plug.address.bus) + "-" +
                                std::to_string(plug.address.device);
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(bus_.testbed(), record(plug, devpath).c_str(), &error)) {
        const std::string why = error->message;
        g_error_free(error);
        throw std::runtime_error("umockdev refused the device: " + why);
    }
    syspath_ = "/sys" + devpath;
    on_bus_ = true;
    handler_ = umockdev_ioctl_base_new();
    // Both signals are connected before the node is attached, so the first request already finds
    // its handler.
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&FakeUsbScanner::on_ioctl), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(&FakeUsbScanner::on_vanished), this);
    if (!umockdev_testbed_attach_ioctl(bus_.testbed(), node_.c_str(), handler_, &error)) {
        const std::string why = error->message;
        g_error_free(error);
        // The destructor will not run after this throw, so the device added above has to be taken
        // off the bus here.
        remove_from_bus();
        g_object_unref(handler_);
        throw std::runtime_error("umockdev cannot serve " + node_ + ": " + why);
    }
    // An unprivileged client must reach the socket to be refused by the node, as it would be.
    ::chmod((bus_.root() + "/ioctl" + node_).c_str(), 0777);
}

FakeUsbScanner::~FakeUsbScanner() {
    // Detaching and disconnecting come first, so that requests stop arriving before the queued
    // URBs are released.
    umockdev_testbed_detach_ioctl(bus_.testbed(), node_.c_str(), nullptr);
    g_signal_handlers_disconnect_by_data(handler_, this);
    g_object_unref(handler_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Urb& u : done_) g_object_unref(u.data);
        for (const Urb& u : waiting_) g_object_unref(u.data);
    }
    if (on_bus_) remove_from_bus();
}

void FakeUsbScanner::remove_from_bus() {
    umockdev_testbed_remove_device(bus_.testbed(), syspath_.c_str());
    // Keeps the destructor from removing the device a second time after unplug().
    on_bus_ = false;
}

void FakeUsbScanner::stall(Direction direction, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A count is used up only when an endpoint that is not halted becomes halted. After stall(in,
    // 2) the first transfer in halts the endpoint, later ones fail without counting, and the
    // second stall comes only after the client has cleared the halt.
    stalls_[direction == Direction::in ? 0 : 1] = times;
}

void FakeUsbScanner::go_silent() {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = true;
}

void FakeUsbScanner::cut_short() {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_short_ = true;
}

void FakeUsbScanner::unplug() {
    {
        // The lock ends before the device is removed, so requests that arrive during the removal
        // can still be answered, now with gone_ set.
        std::lock_guard<std::mutex> lock(mutex_);
        gone_ = true;
        // What was in flight ends as the kernel ends it for a device that left.
        for (Urb& u : waiting_) {
            urb_of(u.data).status = -ESHUTDOWN;
            done_.push_back(u);
        }
        waiting_.clear();
    }
    remove_from_bus();
}

void FakeUsbScanner::lock_node() { ::chmod((bus_.root() + node_).c_str(), 0444); }

Requests FakeUsbScanner::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int FakeUsbScanner::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    static_cast<FakeUsbScanner*>(self)->answer(client);
    // TRUE tells umockdev that the request was handled; that includes the ones answered with an
    // error.
    return TRUE;
}

void FakeUsbScanner::on_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    static_cast<FakeUsbScanner*>(self)->forget(client);
}

// A closed file gives up its interface and its transfers, as usbfs does.
void FakeUsbScanner::forget(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::deque<Urb>* queue : {&done_, &waiting_}) {
        for (auto it = queue->begin(); it != queue->end();) {
            if (it->client != client) {
                ++it;
                continue;
            }
            g_object_unref(it->data);
            it = queue->erase(it);
        }
    }
    claimed_ = false;
}

void FakeUsbScanner::answer(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    const bool reap = request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB;
    // After unplugging, a client may still reap the transfers that were ended; every other request
    // fails.
    if (gone_ && !reap) return fail(client, ENODEV);

    if (reap) {
        // Once done_ is drained, an unplugged device reports ENODEV, which tells the client that
        // nothing more will come; a present one reports EAGAIN.
        if (done_.empty()) return fail(client, gone_ ? ENODEV : EAGAIN);
        UMockdevIoctlData* slot = argument(client, sizeof(void*));
        const Urb urb = done_.front();
        done_.pop_front();
        // The client gets back the address of its own URB. The references go only after succeed(),
        // because completion syncs the data to the client.
        umockdev_ioctl_data_set_ptr(slot, 0, urb.data);
        succeed(client);
        g_object_unref(urb.data);
        g_object_unref(slot);
        return;
    }
    if (request == USBDEVFS_SUBMITURB) {
        UMockdevIoctlData* urb = argument(client, sizeof(usbdevfs_urb));
        if (urb == nullptr) return fail(client, EFAULT);
        // submit() takes over the reference to the URB: it either queues it or drops it on
        // refusal.
        return submit(client, urb);
    }
    if (request == USBDEVFS_DISCARDURB) {
        unsigned long address = 0;
        // The argument of this request is the URB's address itself, not a pointer to a structure,
        // so it is read directly and compared with the address each waiting URB has in the client.
        std::memcpy(&address, umockdev_ioctl_client_get_arg(client)->data, sizeof address);
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (it->data->client_addr != address) continue;
            urb_of(it->data).status = -ENOENT;
            // A discarded URB still has to be reaped. One that has already finished is no longer
            // in waiting_, so discarding it ends in EINVAL below.
            done_.push_back(*it);
            waiting_.erase(it);
            ++requests_.discards;
            return succeed(client);
        }
        return fail(client, EINVAL);
    }
    if (request == USBDEVFS_GET_CAPABILITIES) {
        // Whole transfers, as a current host controller takes them.
        UMockdevIoctlData* caps = argument(client, sizeof(std::uint32_t));
        const std::uint32_t value = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        std::memcpy(caps->data, &value, sizeof value);
        succeed(client);
        g_object_unref(caps);
        return;
    }
    if (request == USBDEVFS_GETDRIVER) {
        // ENODATA means that the interface is free. Otherwise a bound kernel driver is named
        // first, and "usbfs" stands for a claim by this client or by another program.
        if (!claimed_ && !plug_.claimed_elsewhere && !driver_bound_) return fail(client, ENODATA);
        UMockdevIoctlData* arg = argument(client, sizeof(usbdevfs_getdriver));
        auto* driver = reinterpret_cast<usbdevfs_getdriver*>(arg->data);
        std::strcpy(driver->driver, driver_bound_ ? "scanner-test" : "usbfs");
        succeed(client);
        g_object_unref(arg);
        return;
    }
    if (request == USBDEVFS_IOCTL) {
        UMockdevIoctlData* arg = argument(client, sizeof(usbdevfs_ioctl));
        // Copied out before the reference is dropped, as arg->data goes with it. A code other than
        // the two below falls through to the end, where the outer request is recorded as unknown.
        const int code = reinterpret_cast<usbdevfs_ioctl*>(arg->data)->ioctl_code;
        g_object_unref(arg);
        if (code == int(USBDEVFS_DISCONNECT)) {
            if (!driver_bound_) return fail(client, ENODATA);
            driver_bound_ = false;
            ++requests_.disconnects;
            return succeed(client);
        }
        if (code == int(USBDEVFS_CONNECT)) {
            // The client has to release the interface before it can give the kernel driver back.
            if (claimed_) return fail(client, EBUSY);
            driver_bound_ = true;
            ++requests_.connects;
            return succeed(client);
        }
    }
    if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE ||
        request == USBDEVFS_CLEAR_HALT) {
        // These three requests all take one unsigned number: the interface for claim and release,
        // the endpoint address for clearing a halt.
        UMockdevIoctlData* arg = argument(client, sizeof(unsigned));
        unsigned value = 0;
        std::memcpy(&value, arg->data, sizeof value);
        g_object_unref(arg);
        if (request == USBDEVFS_CLEAR_HALT) {
            halted_[side(value)] = false;
            ++requests_.clear_halts;
            return succeed(client);
        }
        // The device has a single interface, number 0.
        if (value != 0) return fail(client, EINVAL);
        if (request == USBDEVFS_CLAIMINTERFACE) {
            // A bound kernel driver blocks the claim until the client disconnects it; a claim by
            // another program blocks it for good.
            if (plug_.claimed_elsewhere || driver_bound_) return fail(client, EBUSY);
            claimed_ = true;
            ++requests_.claims;
            return succeed(client);
        }
        if (!claimed_) return fail(client, EINVAL);
        claimed_ = false;
        ++requests_.releases;
        return succeed(client);
    }
    requests_.unknown.push_back(request);
    fail(client, ENOTTY);
}

void FakeUsbScanner::submit(UMockdevIoctlClient* client, UMockdevIoctlData* data) {
    usbdevfs_urb& urb = urb_of(data);
    const int s = side(urb.endpoint);
    // Transfers need a claimed interface, the bulk type and one of the two endpoints: 0x81 and
    // 0x02 pass, 0x01 and 0x82 do not.
    if (urb.type != USBDEVFS_URB_TYPE_BULK || !claimed_ || (urb.endpoint & 0x7F) != (s == 0 ? 1 : 2)) {
        g_object_unref(data);
        return fail(client, EINVAL);
    }
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
        data, offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(urb.buffer_length), nullptr);
    if (buffer == nullptr) {
        g_object_unref(data);
        return fail(client, EFAULT);
    }
    // Counted before the outcome is known, so stalled and unanswered transfers are included.
    ++(s == 0 ? requests_.in_transfers : requests_.out_transfers);
    urb.actual_length = 0;
    urb.status = 0;
    const Urb queued{data, client};
    if (!halted_[s] && stalls_[s] > 0) {
        --stalls_[s];
        halted_[s] = true;
    }
    if (halted_[s]) {
        urb.status = -EPIPE;
        done_.push_back(queued);
    } else if (s == 1) {
        // A transfer out is all or nothing: the emulator takes the full length or the URB reports
        // 0 bytes and -EPROTO.
        const bool taken = device_.write(buffer->data, static_cast<std::size_t>(urb.buffer_length));
        urb.status = taken ? 0 : -EPROTO;
        urb.actual_length = taken ? urb.buffer_length : 0;
        done_.push_back(queued);
    } else {
        emu::Emulator& emulator = device_.device();
        std::size_t length = static_cast<std::size_t>(urb.buffer_length);
        // Applies to one transfer and is used up even if that transfer then ends up waiting. A
        // request for 512 bytes becomes one for 256.
        if (cut_short_) {
            cut_short_ = false;
            length /= 2;
        }
        // A device with nothing to send keeps the host waiting; one with less than asked
        // for ends the transfer with a short packet.
        if (!emulator.scanning() && emulator.pending_reply_bytes() < length) {
            length = emulator.pending_reply_bytes();
        }
        if (silent_ || length == 0) {
            // The URB stays here until the client discards it or goes away, or the device is
            // unplugged.
            waiting_.push_back(queued);
        } else {
            const bool sent = device_.read(buffer->data, length);
            urb.status = sent ? 0 : -EPROTO;
            urb.actual_length = sent ? static_cast<int>(length) : 0;
            done_.push_back(queued);
        }
    }
    // The submission succeeds even when the transfer failed; the client learns of the failure from
    // the URB's status when it reaps it.
    succeed(client);
    g_object_unref(buffer);
}

}  // namespace quorvel::usbtest
