// Drives an Emulator the way the plug-in does: writes and exact-length reads.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "emulator/emulator.h"

namespace quorvel::emu::test {

class Host {
public:
    explicit Host(Emulator& device) : device_(device) {}
    bool w(const Bytes& bytes) { return device_.write(bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()); }
    bool w(std::initializer_list<std::uint8_t> bytes) { return w(Bytes(bytes)); }
    // Reads exactly n bytes; an empty result means the read failed.
    Bytes r(std::size_t n)
    {
        Bytes out(n);
        if (device_.read(out.data(), n) != static_cast<ssize_t>(n)) return {};
        return out;
    }
    // A command with acknowledgement: header, ACK, payload, then `in` reply bytes.
    Bytes acked(std::uint8_t code, const Bytes& payload, std::size_t in, std::uint8_t prefix = kCmd)
    {
        EXPECT_TRUE(w({prefix, code}));
        EXPECT_EQ(r(1), Bytes{kAck}) << device_.log().print();
        if (!payload.empty()) {
            EXPECT_TRUE(w(payload));
        }
        return in ? r(in) : Bytes{};
    }
    Bytes plain(std::uint8_t code, std::size_t in, std::uint8_t prefix = kCmd)
    {
        EXPECT_TRUE(w({prefix, code}));
        return r(in);
    }
    Bytes status() { return plain(0x03, 2, kEsc); }

private:
    Emulator& device_;
};

}  // namespace quorvel::emu::test
