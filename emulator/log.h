// The device's record of its traffic: every callback transfer, and every command the
// firmware parsed from the byte stream with its payload and reply. print() decodes the
// exchanges into command names and payload fields for a failing test's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/bytes.h"
#include "emulator/commands.h"

namespace quorvel::emu {

struct Transfer {
    std::uint64_t index;   // 0-based callback transfer number
    bool write;            // plug-in to device
    std::size_t length;    // bytes the callback was asked to move
    bool ok;               // false: the transfer returned 0
    std::uint64_t time_us; // device time when it happened
    Bytes head;            // the first bytes (at most ExchangeLog::kKeep)
};

struct Exchange {
    std::uint8_t prefix = 0;
    std::uint8_t code = 0;
    const CommandFraming* framing = nullptr;  // null for unknown commands and stray bytes
    std::uint64_t first_transfer = 0;
    std::uint64_t time_us = 0;
    int ack = -1;                       // the acknowledgement byte sent, -1 none
    Bytes out;                          // payload as received (tables kept up to kKeepPayload)
    std::size_t out_length = 0;
    Bytes in;                           // reply as queued (scan data summarised in `note`)
    std::size_t in_length = 0;
    std::string note;                   // what the device made of it
};

class ExchangeLog {
public:
    static constexpr std::size_t kKeep = 32;
    static constexpr std::size_t kKeepPayload = 512;

    // Without a limit, as the tests keep it, the log holds everything since the last clear().
    // A device that serves a long-lived process keeps only about the latest `entries` of
    // each kind (transfers, exchanges, errors, warnings); indices still count from the start.
    void set_limit(std::size_t entries) { limit_ = entries; }

    const std::vector<Transfer>& transfers() const { return transfers_; }
    const std::vector<Exchange>& exchanges() const { return exchanges_; }
    const std::vector<std::string>& errors() const { return errors_; }
    const std::vector<std::string>& warnings() const { return warnings_; }
    // Exchanges of one command code, in order.
    std::vector<const Exchange*> find(std::uint8_t prefix, std::uint8_t code) const;
    void clear();

    // Decoded exchanges from index `from` on, then the errors and warnings.
    std::string print(std::size_t from = 0, std::size_t max_exchanges = 400) const;
    // The names of the exchanges, one per line ("1E 57 SET_SCAN_PARAM_CMD"), for golden files.
    std::string names(std::size_t from = 0) const;

    // Used by the device.
    Transfer& add_transfer(bool write, const std::uint8_t* data, std::size_t length, bool ok, std::uint64_t time_us);
    Exchange& begin(std::uint8_t prefix, std::uint8_t code, const CommandFraming* framing, std::uint64_t time_us);
    Exchange* current() { return exchanges_.empty() ? nullptr : &exchanges_.back(); }
    void error(std::string message);
    void warning(std::string message);

private:
    // Drops the older half of `entries` once it holds twice the limit.
    template <typename T>
    std::size_t trim(std::vector<T>& entries);

    std::size_t limit_ = 0;  // 0: none
    std::uint64_t dropped_transfers_ = 0, dropped_exchanges_ = 0;
    std::vector<Transfer> transfers_;
    std::vector<Exchange> exchanges_;
    std::vector<std::string> errors_;
    std::vector<std::string> warnings_;
};

std::string hex(ByteView bytes, std::size_t limit = 32);
// "SET_SCAN_PARAM_CMD", or what an exchange without framing was.
std::string command_name(const Exchange& exchange);
// Payload fields of one exchange, e.g. "start 316 end 5436 lines 40 format 0x11 ...".
std::string decode_fields(const Exchange& exchange);

}  // namespace quorvel::emu
