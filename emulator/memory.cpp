/*
 * Stores bytes in fixed-size pages looked up by the high bits of the address. Both copy loops cut
 * a request at page borders, and the byte and word accessors go through them. A page is created by
 * the first write that touches it, while reading a gap yields zeros and leaves the map as it was.
 */
#include "emulator/memory.h"

#include <algorithm>
#include <cstring>

namespace quorvel::emu {

void DeviceMemory::write(std::uint32_t address, ByteView data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        // The sum is 32-bit, so a run past 0xFFFFFFFF carries on at address 0.
        std::uint32_t a = address + static_cast<std::uint32_t>(done);
        auto& page = pages_[a >> kPageBits];
        if (!page) {
            page = std::make_unique<Page>();
            page->fill(0);
        }
        std::uint32_t offset = a & (kPageSize - 1);
        // Four bytes at 0x2010FFE go as two at offset 0xFFE, then two at offset 0 of the next
        // page.
        std::size_t n = std::min<std::size_t>(kPageSize - offset, data.size() - done);
        std::memcpy(page->data() + offset, data.data() + done, n);
        done += n;
    }
}

void DeviceMemory::read(std::uint32_t address, std::uint8_t* out, std::size_t length) const
{
    std::size_t done = 0;
    while (done < length) {
        std::uint32_t a = address + static_cast<std::uint32_t>(done);
        std::uint32_t offset = a & (kPageSize - 1);
        std::size_t n = std::min<std::size_t>(kPageSize - offset, length - done);
        auto it = pages_.find(a >> kPageBits);
        if (it == pages_.end()) std::memset(out + done, 0, n);
        else std::memcpy(out + done, it->second->data() + offset, n);
        done += n;
    }
}

Bytes DeviceMemory::read(std::uint32_t address, std::size_t length) const
{
    Bytes out(length);
    read(address, out.data(), length);
    return out;
}

std::uint8_t DeviceMemory::byte(std::uint32_t address) const
{
    std::uint8_t v;
    read(address, &v, 1);
    return v;
}

void DeviceMemory::put_byte(std::uint32_t address, std::uint8_t value) { write(address, ByteView(&value, 1)); }

std::uint16_t DeviceMemory::word(std::uint32_t address) const
{
    std::uint8_t b[2];
    read(address, b, 2);
    return le16(b);
}

}  // namespace quorvel::emu
