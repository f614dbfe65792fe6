// The host side of a scan for the pipeline's scan tests: settings, then ESC G or FS G with
// every header and block kept as the host received it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emulated_scanner.h"

namespace quorvel::test {

struct ScanSettings {
    std::uint16_t dpi_main = 300;
    std::uint16_t dpi_sub = 300;
    std::uint16_t x = 0, y = 0, width = 64, length = 20;  // pixels and lines
    std::uint8_t colour = 0x13;
    std::uint8_t bits = 8;
    std::uint8_t line_counter = 0;
    std::uint8_t threshold = 0x80;
    std::uint8_t option = 0;  // 1: the document feeder
};

struct Block {
    Bytes header;  // ESC G: the block's header; FS G: empty but for the first block
    Bytes data;    // as announced (FS G: without its status byte)
    std::uint8_t status = 0;  // FS G: the status byte after the data
};

struct ScanResult {
    bool started = false;
    std::string failure;       // what went wrong in the protocol, empty when nothing did
    std::vector<Block> blocks;
    Bytes image() const;       // all data in order
    bool last_block_bit = false;  // ESC G: the last header carried 0x20
};

class HostScanTest : public EmulatedScannerTest {
protected:
    // Sends the settings; each must be accepted.
    void apply(const ScanSettings& settings);
    // `started` runs once the scan command was accepted, before the first header.
    ScanResult esc_g_scan(const std::function<void()>& started = {});
    ScanResult fs_g_scan(const std::function<void()>& started = {});

    // The device answers NAK to the `occurrence`-th send (1 = the next) of this command.
    void nak_at(std::uint8_t prefix, std::uint8_t code, int occurrence);

    ScanSettings applied;  // the settings of the last apply()
};

// Bytes of one host line for these settings.
std::size_t host_line_bytes(const ScanSettings& s);

}  // namespace quorvel::test
