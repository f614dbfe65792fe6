// Bytes of the host command protocol that the client speaks to the plug-in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::host::protocol {

inline constexpr std::uint8_t stx = 0x02;
inline constexpr std::uint8_t ack = 0x06;
inline constexpr std::uint8_t form_feed = 0x0C;
inline constexpr std::uint8_t nak = 0x15;
inline constexpr std::uint8_t can = 0x18;
inline constexpr std::uint8_t esc = 0x1B;
inline constexpr std::uint8_t fs = 0x1C;

// Command codes (after ESC or FS).
inline constexpr std::uint8_t cmd_area = 'A';
inline constexpr std::uint8_t cmd_button = '"';
inline constexpr std::uint8_t cmd_color = 'C';
inline constexpr std::uint8_t cmd_depth = 'D';
inline constexpr std::uint8_t cmd_scan = 'G';
inline constexpr std::uint8_t cmd_identity = 'I';
inline constexpr std::uint8_t cmd_resolution = 'R';
inline constexpr std::uint8_t cmd_parameters = 'S';
inline constexpr std::uint8_t cmd_settings = 'W';
inline constexpr std::uint8_t cmd_gamma_select = 'Z';
inline constexpr std::uint8_t cmd_reset = '@';
inline constexpr std::uint8_t cmd_line_counter = 'd';
inline constexpr std::uint8_t cmd_option = 'e';
inline constexpr std::uint8_t cmd_status = 'f';
inline constexpr std::uint8_t cmd_capabilities = 'i';
inline constexpr std::uint8_t cmd_threshold = 't';
inline constexpr std::uint8_t cmd_skip_warmup = 'w';
inline constexpr std::uint8_t cmd_gamma_table = 'z';

// Status byte of reply and block headers.
inline constexpr std::uint8_t header_error = 0x80;
inline constexpr std::uint8_t header_last_block = 0x20;
inline constexpr std::uint8_t header_color_mask = 0x0C;
inline constexpr std::uint8_t header_red = 0x08;
inline constexpr std::uint8_t header_green = 0x04;
inline constexpr std::uint8_t header_blue = 0x0C;

// Byte 0 of the ESC f status reply.
inline constexpr std::uint8_t main_fatal = 0x80;
inline constexpr std::uint8_t main_warming_up = 0x02;
// Byte 1 of the ESC f status reply.
inline constexpr std::uint8_t feeder_attached = 0x80;
inline constexpr std::uint8_t feeder_selected = 0x40;
inline constexpr std::uint8_t feeder_error = 0x20;
inline constexpr std::uint8_t feeder_paper_out = 0x08;
inline constexpr std::uint8_t feeder_jam = 0x04;
// Set while the device's cover-open bit is clear: with the feeder selected, a byte without
// it means the cover is open.
inline constexpr std::uint8_t feeder_cover_closed = 0x02;

// Byte after each FS G data block.
inline constexpr std::uint8_t trailer_cancel = 0x10;
inline constexpr std::uint8_t trailer_error = 0x80;

// Lengths of the fixed replies.
inline constexpr std::size_t identity_length = 80;      // FS I
inline constexpr std::size_t status_length = 42;        // ESC f
inline constexpr std::size_t parameters_length = 38;    // FS S, and the FS W block
inline constexpr std::size_t gamma_table_length = 257;  // ESC z: channel letter, 256 entries

}  // namespace quorvel::host::protocol
