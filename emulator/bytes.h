// Fixed-width little-endian helpers for the device wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::emu {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le24(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16);
}
// Widening before the shift keeps the arithmetic unsigned, so a top byte of 0x80 or more never
// reaches a sign bit.
inline std::uint32_t le32(const std::uint8_t* p) { return le24(p) | (static_cast<std::uint32_t>(p[3]) << 24); }

// Stores the low 16 bits and drops the rest, which put32 relies on when it passes its whole value
// first: 0x12345678 becomes 78 56 34 12. The caller provides the room.
inline void put16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}
inline void append16(Bytes& out, std::uint32_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void append32(Bytes& out, std::uint32_t v)
{
    append16(out, v);
    append16(out, v >> 16);
}

}  // namespace quorvel::emu
