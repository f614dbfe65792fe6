// Programs a capture on the device the way the plug-in does, command by command.
#pragma once

#include "host.h"

namespace quorvel::emu::test {

struct Capture {
    std::uint16_t start = 100, end = 164;  // CCD pixels
    std::uint32_t lines = 10;
    std::uint8_t format = 0x00;            // depth and averaging code
    std::uint8_t drive = 0x02;             // clock mode and channel selection
    std::uint16_t lc = 4;
    std::uint8_t threshold = 0x80;
    std::uint8_t read_mode = 0x00;
    std::uint8_t shading = 0, gamma = 0, tbshc = 0;
    std::uint32_t line_time = 3072;
};

inline Bytes graphic_block(const Capture& c)
{
    Bytes g(22, 0);
    put16(&g[0], c.start);
    put16(&g[2], c.end);
    put32(&g[4], c.lines);
    g[8] = c.format;
    g[9] = 3, g[10] = 8;
    g[11] = c.shading;
    g[12] = c.gamma;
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
    timing[0] = static_cast<std::uint8_t>(c.line_time), timing[1] = static_cast<std::uint8_t>(c.line_time >> 8);
    timing[12] = 0x2A;
    host.acked(0x21, timing, 1);
    host.acked(0x41, graphic_block(c), 1);
}

}  // namespace quorvel::emu::test
