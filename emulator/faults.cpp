/*
 * Hands out the faults a test has armed. The take functions use up what they report, while trailer
 * only reads its maps, which stay as they are until clear_trailers.
 */
#include "emulator/faults.h"

namespace quorvel::emu {

bool Faults::take_nak(std::uint8_t prefix, std::uint8_t code)
{
    // The countdown runs before the per-command lookup, so a call that the map also refuses still
    // uses up one count: with nak_in_ at 2, the second call reports true.
    const bool counted = nak_in_ != 0 && --nak_in_ == 0;
    auto it = nak_.find({prefix, code});
    if (it == nak_.end() || it->second == 0) return counted;
    if (it->second > 0 && --it->second == 0) nak_.erase(it);
    return true;
}

bool Faults::take_transfer_failure()
{
    if (fail_in_ == 0) return false;
    return --fail_in_ == 0;
}

std::uint8_t Faults::take_busy()
{
    if (busy_polls_ <= 0) return 0;
    --busy_polls_;
    return busy_bit_;
}

std::uint8_t Faults::trailer(std::uint32_t block, bool image_scan) const
{
    std::uint8_t bits = 0;
    if (auto it = trailer_.find(block); it != trailer_.end()) bits |= it->second;
    if (!image_scan) return bits;
    if (auto it = image_trailer_.find(block); it != image_trailer_.end()) bits |= it->second;
    return bits;
}

std::optional<double> Faults::take_jam()
{
    auto jam = jam_at_inches_;
    jam_at_inches_.reset();
    return jam;
}

}  // namespace quorvel::emu
