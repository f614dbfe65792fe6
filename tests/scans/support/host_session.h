// The host library's client on the plug-in linked into the test and the fixture's emulator:
// scans asked for as a back-end asks (settings, tone tables, headers, blocks, pages).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulated_scanner.h"
#include "host/client.h"

namespace quorvel::test {

// The fixture's emulator as the client's device.
class DeviceTransport : public host::Transport {
public:
    explicit DeviceTransport(emu::Emulator& device) : device_(device) {}
    bool read(std::uint8_t* buffer, std::size_t length) override { return device_.read(buffer, length) != 0; }
    bool write(const std::uint8_t* buffer, std::size_t length) override
    {
        return device_.write(buffer, length) != 0;
    }
    std::string name() const override { return "emulator"; }

private:
    emu::Emulator& device_;
};

// The seven exports of the plug-in linked into the test binary.
extern const host::PluginApi linked_plugin;

// The last page the client delivered, as it came.
struct KeptPage : host::PageSink {
    void begin_page(const host::PageFormat& f) override
    {
        format = f;
        bytes.clear();
    }
    void write_lines(const std::uint8_t* lines, std::size_t count) override
    {
        bytes.insert(bytes.end(), lines, lines + count * format.bytes_per_line);
    }
    void end_page() override { ++ended; }
    std::uint32_t lines() const
    {
        return format.bytes_per_line ? static_cast<std::uint32_t>(bytes.size() / format.bytes_per_line) : 0;
    }
    host::PageFormat format;
    std::vector<std::uint8_t> bytes;
    int ended = 0;
};

class HostSessionTest : public EmulatedScannerTest {
protected:
    // A client on the fixture's device, started on first use, sleeping on its clock.
    host::Client& client();
    void TearDown() override;

private:
    std::unique_ptr<DeviceTransport> transport_;
    std::unique_ptr<host::Client> client_;
};

}  // namespace quorvel::test
