// Packing and unpacking of the device's fixed-layout records through their field tables
// (device/records.h): where each field lies in the block, how wide it is, and which member
// of the host record holds it. Every field is little-endian. Bytes no field names are left
// as the block holds them.
#pragma once

#include <cstddef>

#include "platform/endian.h"
#include "platform/types.h"

template <typename Record>
struct Wire_Field {
    constexpr Wire_Field(DWORD at, BYTE Record::*member) : offset(at), width(1), byte(member) {}
    constexpr Wire_Field(DWORD at, WORD Record::*member) : offset(at), width(2), word(member) {}
    // A DWORD member may travel in three bytes.
    constexpr Wire_Field(DWORD at, DWORD Record::*member, BYTE bytes = 4)
        : offset(at), width(bytes), dword(member)
    {
    }

    DWORD offset;  // of the field's first byte in the block
    BYTE width;    // bytes on the wire: 1, 2, 3 or 4
    BYTE Record::*byte = nullptr;
    WORD Record::*word = nullptr;
    DWORD Record::*dword = nullptr;
};

template <typename Record, std::size_t N>
void Pack_Fields(BYTE* block, const Record& record, const Wire_Field<Record> (&fields)[N])
{
    for (const Wire_Field<Record>& f : fields) {
        BYTE* at = block + f.offset;
        if (f.byte)
            *at = record.*f.byte;
        else if (f.word)
            put_le16(at, record.*f.word);
        else if (f.width == 3)
            put_le24(at, record.*f.dword);
        else
            put_le32(at, record.*f.dword);
    }
}

template <typename Record, std::size_t N>
void Unpack_Fields(const BYTE* block, Record& record, const Wire_Field<Record> (&fields)[N])
{
    for (const Wire_Field<Record>& f : fields) {
        const BYTE* at = block + f.offset;
        if (f.byte)
            record.*f.byte = *at;
        else if (f.word)
            record.*f.word = get_le16(at);
        else if (f.width == 3)
            record.*f.dword = static_cast<DWORD>(at[0] | at[1] << 8 | at[2] << 16);
        else
            record.*f.dword = get_le32(at);
    }
}
