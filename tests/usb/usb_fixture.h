// The real plug-in and the protocol client over a fake USB bus, and the same scans on the
// in-process emulator to compare with.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "fake_usb_scanner.h"
#include "host/client.h"
#include "host/emulator_transport.h"
#include "host/error.h"
#include "host/loader.h"
#include "host/usb_transport.h"

namespace quorvel::usbtest {

using Page = std::vector<std::uint8_t>;

// Keeps every page; `after_lines` sees the running count of lines, between two blocks.
class PageStore : public host::PageSink {
public:
    void begin_page(const host::PageFormat& f) override {
        format = f;
        pages.emplace_back();
    }
    void write_lines(const std::uint8_t* lines, std::size_t count) override {
        pages.back().insert(pages.back().end(), lines, lines + count * format.bytes_per_line);
        lines_seen += count;
        if (after_lines) after_lines(lines_seen);
    }
    void end_page() override {}

    host::PageFormat format;
    std::vector<Page> pages;
    std::size_t lines_seen = 0;
    std::function<void(std::size_t)> after_lines;
};

// Colour over the whole width, a third of an inch down: full 51200-byte device reads.
inline host::ScanRequest colour_strip() {
    host::ScanRequest r;
    r.area = {0, 0, 2550, 100};
    return r;
}

inline std::shared_ptr<const emu::Document> chart() { return emu::Document::chart(300); }

inline emu::DeviceConfig feeder_config() {
    emu::DeviceConfig c;
    c.option = emu::OptionUnit::feeder;
    return c;
}

// What an open device and a libusb session hold: the device node and the session's timer.
// (umockdev's own descriptors come and go on its thread.)
inline std::size_t open_files() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.find("/dev/bus/usb/") != std::string::npos || target == "anon_inode:[timerfd]") ++n;
    }
    return n;
}

class UsbTest : public ::testing::Test {
protected:
    static constexpr host::UsbAddress address{1, 4};
    static constexpr host::UsbId id{0x0000, 0x0001};

    // The fake device answers at once; a hang fails within seconds rather than minutes.
    static host::UsbSettings quick() { return {std::chrono::milliseconds(5000)}; }

    std::unique_ptr<host::UsbTransport> open(host::UsbAddress at = address,
                                             host::UsbSettings settings = quick()) {
        return std::make_unique<host::UsbTransport>(at, selectors, settings);
    }

    // The pages of one scan (a feeder batch when the device has a feeder stack); an empty
    // area is the whole bed.
    std::vector<Page> scan(host::Transport& transport, host::ScanRequest request,
                           PageStore& store, bool feeder = false) {
        host::Client client(plugin.api(), transport);
        if (request.area.width == 0) {
            request.area = host::full_area(client.identity(), request.source, request.resolution_x,
                                           request.resolution_y);
        }
        if (feeder) {
            client.scan_feeder(request, store);
        } else {
            client.scan_page(request, store);
        }
        return store.pages;
    }

    // The same scan on the in-process emulator.
    std::vector<Page> scan_in_process(const emu::DeviceConfig& config, const host::ScanRequest& request,
                                      int feeder_pages = 0) {
        host::EmulatorTransport emulator(config);
        emulator.device().place_document(chart());
        if (feeder_pages > 0) {
            emulator.device().load_feeder(std::vector<std::shared_ptr<const emu::Document>>(feeder_pages, chart()));
        }
        PageStore store;
        return scan(emulator, request, store, feeder_pages > 0);
    }

    void TearDown() override {
        for (const auto& s : scanners) EXPECT_EQ(s->requests().unknown.size(), 0u) << s->name();
    }

    // A device on the bus with the chart on its glass; it stays until the test ends.
    FakeUsbScanner& plug(const Plug& plug = {}, const emu::DeviceConfig& config = {}) {
        scanners.push_back(std::make_unique<FakeUsbScanner>(bus, plug, config));
        scanners.back()->with_device([](emu::Emulator& d) { d.place_document(chart()); });
        return *scanners.back();
    }

    FakeUsbBus bus;
    std::vector<std::unique_ptr<FakeUsbScanner>> scanners;
    host::Plugin plugin = host::Plugin::load(QUORVEL_PLUGIN);
    std::vector<host::UsbSelector> selectors{id};
};

}  // namespace quorvel::usbtest
