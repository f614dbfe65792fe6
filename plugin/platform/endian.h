// Byte helpers: both wires are little-endian apart from two maintenance replies.
#pragma once

#include "platform/types.h"

inline BYTE HighByte(WORD value) { return static_cast<BYTE>(value >> 8); }
inline BYTE LowByte(WORD value) { return static_cast<BYTE>(value & 0xFF); }
inline WORD HighWord(DWORD value) { return static_cast<WORD>(value >> 16); }
inline WORD LowWord(DWORD value) { return static_cast<WORD>(value & 0xFFFF); }

// Assembled from single bytes, so p needs no alignment and the host's byte order does not matter:
// 34 12 gives 0x1234.
inline WORD get_le16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
inline DWORD get_le32(const BYTE* p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would
    // reach the sign bit.
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
           (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}
inline void put_le16(BYTE* p, WORD v)
{
    p[0] = LowByte(v);
    p[1] = HighByte(v);
}
// Bits 24 to 31 of v are dropped: 0x00123456 is stored as 56 34 12.
inline void put_le24(BYTE* p, DWORD v)
{
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
}
inline void put_le32(BYTE* p, DWORD v)
{
    put_le24(p, v);
    p[3] = static_cast<BYTE>(v >> 24);
}
