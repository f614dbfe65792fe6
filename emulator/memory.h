// Device memory: sparse 4 KiB pages over the full 32-bit address space; unwritten bytes read 0.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "emulator/bytes.h"

namespace quorvel::emu {

class DeviceMemory {
public:
    void write(std::uint32_t address, ByteView data);
    void read(std::uint32_t address, std::uint8_t* out, std::size_t length) const;
    Bytes read(std::uint32_t address, std::size_t length) const;
    std::uint8_t byte(std::uint32_t address) const;
    void put_byte(std::uint32_t address, std::uint8_t value);
    // 16-bit little-endian words, as the tables are downloaded.
    std::uint16_t word(std::uint32_t address) const;
    void clear() { pages_.clear(); }

private:
    static constexpr std::uint32_t kPageBits = 12;
    static constexpr std::uint32_t kPageSize = 1u << kPageBits;
    using Page = std::array<std::uint8_t, kPageSize>;
    std::unordered_map<std::uint32_t, std::unique_ptr<Page>> pages_;
};

}  // namespace quorvel::emu
