// The device command set: framing of every command the firmware understands.
#pragma once

#include <cstdint>
#include <span>

namespace quorvel::emu {

constexpr std::uint8_t kEsc = 0x1B;   // status, identity, reset, memory access
constexpr std::uint8_t kCmd = 0x1E;   // everything else
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;

// How a command continues after its two bytes (and its acknowledgement).
enum class Flow : std::uint8_t {
    fixed,            // `out` bytes written, then `in` bytes read
    firmware_upload,  // 4-byte length, the image, then 1 reply byte
    table_download,   // 8-byte table header, the data it announces, then 1 reply byte
    table_upload,     // 8-byte table header, then the data it announces
    init_preview,     // read 1, write 1, read 1
    get_origin,       // 1 byte; 10 reply bytes unless the byte is 1
    scan_start,       // nothing; the device starts streaming blocks
};

struct CommandFraming {
    std::uint8_t prefix;
    std::uint8_t code;
    const char* name;
    bool ack;          // the device answers one byte (ACK) right after the two command bytes
    std::uint16_t out; // payload bytes written after the acknowledgement (fixed flow)
    std::uint16_t in;  // reply bytes read after the payload (fixed flow)
    Flow flow;
};

// Every command the firmware implements; anything else is unknown and gets no answer.
std::span<const CommandFraming> command_table();
const CommandFraming* find_command(std::uint8_t prefix, std::uint8_t code);

// Names of codes the firmware knows but whose exchange no host sends; the log uses them.
const char* reserved_command_name(std::uint8_t prefix, std::uint8_t code);

}  // namespace quorvel::emu
