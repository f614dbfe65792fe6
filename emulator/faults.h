// Faults a test can order from the device. Each one fires as described and then clears,
// unless it is a standing condition (fatal error) that stays until switched off.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace quorvel::emu {

class Faults {
public:
    // Answer NAK instead of ACK to the next `times` sends of this command (negative: always).
    void nak(std::uint8_t prefix, std::uint8_t code, int times = 1) { nak_[{prefix, code}] = times; }
    // Answer NAK to the n-th acknowledged command from now (1 = the next), whatever its code.
    void nak_acknowledged(std::uint64_t n) { nak_in_ = n; }
    // The n-th callback transfer from now (1 = the next one, read or write) returns 0 and moves no
    // byte; the device forgets the command it was in (see Emulator::drop_command).
    void fail_transfer(std::uint64_t n) { fail_in_ = n; }
    // The next `polls` status replies report busy with this bit (0x40 or 0x02).
    void busy(std::uint8_t bit, int polls) { busy_bit_ = bit, busy_polls_ = polls; }
    // Standing fatal error (status bit 0x80) until switched off or the device is reset.
    void fatal_error(bool on = true) { fatal_ = on; }
    // Which capture a trailer fault reaches: the next one of any kind, or the next image scan
    // (the one with the tone tables on), past the calibration captures that come first.
    enum class Capture { next, image_scan };
    // OR these bits into byte t1 of the trailer of block `block` (0-based) of that capture:
    // 0x80 the device asks to cancel, 0x20 device error (feeder).
    void trailer_bits(std::uint32_t block, std::uint8_t bits, Capture capture = Capture::next)
    {
        (capture == Capture::next ? trailer_ : image_trailer_)[block] |= bits;
    }
    // Feeder: the current or next page jams after this many inches of travel.
    void paper_jam(double inches) { jam_at_inches_ = inches; }

    // Queries the device makes; each consumes what it reports.
    bool take_nak(std::uint8_t prefix, std::uint8_t code);
    bool take_transfer_failure();
    std::uint8_t take_busy();
    bool fatal() const { return fatal_; }
    std::uint8_t trailer(std::uint32_t block, bool image_scan) const;
    // After each capture: what it could reach has been used.
    void clear_trailers(bool image_scan)
    {
        trailer_.clear();
        if (image_scan) image_trailer_.clear();
    }
    std::optional<double> take_jam();
    void on_reset() { fatal_ = false; }

private:
    std::map<std::pair<std::uint8_t, std::uint8_t>, int> nak_;
    std::uint64_t nak_in_ = 0;
    std::uint64_t fail_in_ = 0;
    std::uint8_t busy_bit_ = 0;
    int busy_polls_ = 0;
    bool fatal_ = false;
    std::map<std::uint32_t, std::uint8_t> trailer_;
    std::map<std::uint32_t, std::uint8_t> image_trailer_;
    std::optional<double> jam_at_inches_;
};

}  // namespace quorvel::emu
