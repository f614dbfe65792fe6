// Programs a capture on the device the way the plug-in does, command by command.
#pragma once

#include "host.h"

namespace quorvel::emu::test {

struct Capture {
    std::uint16_t start = 100, end = 164;  // CCD pixels
    std::uint32_t lines = 10;
    std::uint8_t format = 0x00;            // depth and averaging code
    std::uint8_t drive = 0x02;             // clock mode and channel selection
    // Lines per block as capture_lines reads them; 0 asks for the whole capture in one block.
    std::uint16_t lc = 4;
    std::uint8_t threshold = 0x80;
    std::uint8_t read_mode = 0x00;
    std::uint8_t shading = 0, gamma = 0, tbshc = 0;
    std::uint32_t line_time = 3072;
    std::uint8_t sn = 3, rn = 8;           // lines per motor steps
};

inline Bytes graphic_block(const Capture& c)
{
    // Bytes 14, 20 and 21 are not set below and stay 0.
    Bytes g(22, 0);
    put16(&g[0], c.start);
    put16(&g[2], c.end);
    put32(&g[4], c.lines);
    g[8] = c.format;
    g[9] = c.sn, g[10] = c.rn;
    g[11] = c.shading;
    g[12] = c.gamma;
    // Repeats bit 3 of the drive byte as 0 or 1, so a test that changes drive keeps both commands
    // in agreement.
    g[13] = (c.drive & 0x08) ? 1 : 0;
    g[15] = c.tbshc;
    g[16] = c.threshold;
    g[17] = c.read_mode;
    put16(&g[18], c.lc);
    return g;
}

inline void program(Host& host, const Capture& c)
{
    host.acked(0x11, {c.drive}, 1);
    Bytes timing(26, 0);
    // Low byte first, and only 16 bits fit: 3072 is 0x0C00 and goes out as 00 0C.
    timing[0] = static_cast<std::uint8_t>(c.line_time), timing[1] = static_cast<std::uint8_t>(c.line_time >> 8);
    timing[12] = 0x2A;
    host.acked(0x21, timing, 1);
    host.acked(0x41, graphic_block(c), 1);
}

}  // namespace quorvel::emu::test

namespace quorvel::emu::test {

inline void write_afe(Host& host, std::array<std::uint16_t, 3> offsets, std::array<std::uint8_t, 3> gains)
{
    Bytes r(12, 0);
    // Offsets take bytes 0 to 5 and gains bytes 8 to 10; bytes 6, 7 and 11 stay 0.
    for (int i = 0; i < 3; ++i) put16(&r[2 * i], offsets[i]), r[8 + i] = gains[i];
    host.acked(0x31, r, 1);
}

inline void write_shutter(Host& host, std::uint32_t value)
{
    // Sends the low 24 bits; anything above them is dropped.
    host.acked(0x22, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16)}, 1);
}

inline void download(Host& host, std::uint8_t type, std::uint32_t address, const std::vector<std::uint16_t>& words)
{
    Bytes p{type};
    append32(p, address);
    // The length counts bytes, two for each word, and is sent in 24 bits, low byte first. 4096
    // words give 8192, sent as 00 20 00.
    std::uint32_t n = static_cast<std::uint32_t>(2 * words.size());
    p.push_back(static_cast<std::uint8_t>(n)), p.push_back(static_cast<std::uint8_t>(n >> 8)), p.push_back(static_cast<std::uint8_t>(n >> 16));
    for (auto w : words) append16(p, w);
    host.acked(0x84, p, 1);
}

// MOTOR_CONTROL_CMD; the deceleration parameter is the acceleration's unless given.
inline void motor(Host& host, std::uint32_t constant, std::uint16_t stable, std::uint8_t config, std::uint16_t acc = 0,
                  int dec = -1)
{
    Bytes c(12, 0);
    put32(&c[0], constant), put16(&c[4], stable), put16(&c[6], acc);
    put16(&c[8], dec < 0 ? acc : static_cast<std::uint32_t>(dec));
    c[10] = config;
    // Byte 11 is left at 0.
    host.acked(0x01, c, 1);
}

// Runs a programmed capture and returns its lines, trailers dropped.
inline Bytes capture_lines(Host& host, const Capture& c, std::size_t line_bytes, std::vector<Bytes>* trailers = nullptr)
{
    program(host, c);
    EXPECT_TRUE(host.w({0x1E, 0x47}));
    Bytes lines;
    std::uint32_t lc = c.lc ? c.lc : c.lines;
    for (std::uint32_t done = 0; done < c.lines; done += lc) {
        // The last block holds what remains, and each block ends in an 8-byte trailer. Ten lines
        // of 64 bytes with lc 4 are read as 264, 264 and 136 bytes.
        std::uint32_t n = std::min(lc, c.lines - done);
        Bytes block = host.r(n * line_bytes + 8);
        // Gives up the lines gathered so far, so a capture that broke off does not look like a
        // short one. Trailers already stored stay with the caller.
        if (block.empty()) return {};
        lines.insert(lines.end(), block.begin(), block.end() - 8);
        if (trailers) trailers->emplace_back(block.end() - 8, block.end());
    }
    return lines;
}

}  // namespace quorvel::emu::test
