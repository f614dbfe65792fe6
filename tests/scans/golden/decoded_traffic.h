// The device traffic of a scan start as text for the golden files, one exchange per line
// as emulator/traffic_text.h writes it, with what the device made of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/emulator.h"

namespace quorvel::test {

// While it lives, every byte between the plug-in and the device passes through it: the
// device log keeps only the head of a long payload, the checksums need all of it.
class TrafficRecorder {
public:
    explicit TrafficRecorder(emu::Emulator& device);  // from the device's next exchange on
    ~TrafficRecorder();                               // the callbacks go straight to the device again
    TrafficRecorder(const TrafficRecorder&) = delete;
    TrafficRecorder& operator=(const TrafficRecorder&) = delete;

    // A line for what the host did, placed before the device exchanges that follow it.
    void host(std::string text);

    // Everything recorded so far, one line per exchange or host step. Lines starting
    // "traffic error:" mean the recording does not match the device's parse of it.
    std::string text() const;

    // Used by the callbacks.
    void wrote(const std::uint8_t* data, std::size_t length);
    void read(std::uint64_t transfer, const std::uint8_t* data, std::size_t length);

private:
    struct Read {
        std::uint64_t transfer;  // the device log's transfer number
        std::vector<std::uint8_t> bytes;
    };
    struct HostStep {
        std::size_t before_exchange;
        std::string text;
    };

    std::string exchange_line(std::size_t index, std::size_t& write_at, std::size_t& read_at) const;

    emu::Emulator& device_;
    std::size_t first_exchange_;
    std::vector<std::uint8_t> written_;  // every byte the device accepted, in order
    std::vector<Read> reads_;
    std::vector<HostStep> host_steps_;
};

}  // namespace quorvel::test
