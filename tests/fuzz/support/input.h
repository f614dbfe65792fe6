// The fuzz input read front to back. Reads past the end give zeros and mark the input as
// exhausted, so a decoder never needs to check lengths before it asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvel::fuzz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    bool exhausted() const { return exhausted_; }
    std::size_t left() const { return at_ < size_ ? size_ - at_ : 0; }

    std::uint8_t byte()
    {
        if (at_ >= size_) {
            exhausted_ = true;
            return 0;
        }
        return data_[at_++];
    }
    std::uint16_t word()
    {
        const std::uint16_t low = byte();
        return static_cast<std::uint16_t>(low | byte() << 8);
    }
    // Copies n bytes; what lies past the end is zero-filled.
    void take(std::uint8_t* out, std::size_t n)
    {
        const std::size_t have = n < left() ? n : left();
        if (have) std::memcpy(out, data_ + at_, have);
        if (have < n) {
            std::memset(out + have, 0, n - have);
            exhausted_ = true;
        }
        at_ += have;
    }
    // Copies n bytes only when all of them are there; otherwise takes nothing.
    bool take_exact(std::uint8_t* out, std::size_t n)
    {
        if (left() < n) {
            exhausted_ = true;
            at_ = size_;
            return false;
        }
        if (n) std::memcpy(out, data_ + at_, n);
        at_ += n;
        return true;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool exhausted_ = false;
};

}  // namespace quorvel::fuzz
