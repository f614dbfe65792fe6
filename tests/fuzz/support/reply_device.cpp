/*
 * Plays the device end of the plug-in's transfers from fuzz input. start arms one shared state;
 * after that read and write ask next_fails whether the transfer goes through, and a read that does
 * gets its bytes from answer. Running out of input or calling unplug sets dead, and transfers then
 * return 0 until the next start.
 */
#include "support/reply_device.h"

#include <algorithm>
#include <cstring>

#include "support/host_side.h"

namespace quorvel::fuzz {

namespace {

constexpr std::uint64_t kMaxTransfers = 200000;
// Longer than any table download; a plug-in that writes more without reading is stuck.
constexpr std::uint64_t kMaxWritesWithoutRead = 50000;

struct State {
    Input* replies = nullptr;
    std::vector<std::uint64_t> failing;
    std::uint64_t transfers = 0;
    std::uint64_t writes_since_read = 0;
    // True until start runs, so that next_fails stops a read before answer follows the null
    // replies pointer.
    bool dead = true;

    bool next_fails()
    {
        // Reads and writes share one count, and failed ones count too: with failing = {1} the
        // second transfer fails, whatever its direction.
        const std::uint64_t t = transfers++;
        if (dead || t >= kMaxTransfers) return true;
        return std::find(failing.begin(), failing.end(), t) != failing.end();
    }
} device;

ssize_t answer(std::uint8_t* out, size_t length)
{
    Input& in = *device.replies;
    if (length <= ReplyDevice::kSmallRead) {
        if (!in.take_exact(out, length)) device.dead = true;
        return device.dead ? 0 : static_cast<ssize_t>(length);
    }
    const std::uint8_t mode = in.byte();
    // Mode 6 is 2 plus 4: the bytes come from the input, then the last 8 are overwritten with the
    // next 8. Mode 7 returns 0 before a trailer is taken and leaves the device alive.
    switch (mode & 3) {
    case 0:
        std::memset(out, in.byte(), length);
        break;
    case 1: {
        const std::uint8_t from = in.byte();
        for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(from + i);
        break;
    }
    case 2:
        if (!in.take_exact(out, length)) device.dead = true;
        break;
    case 3:
        return 0;
    }
    if ((mode & 4) && !device.dead && !in.take_exact(out + length - ReplyDevice::kTrailer, ReplyDevice::kTrailer))
        device.dead = true;
    // A long read that uses up the input fails as well, so a fill mode cannot go on answering from
    // nothing.
    if (in.exhausted()) device.dead = true;
    return device.dead ? 0 : static_cast<ssize_t>(length);
}

}  // namespace

void ReplyDevice::start(Input& replies, std::vector<std::uint64_t> failing)
{
    device = {};
    device.replies = &replies;
    device.failing = std::move(failing);
    device.dead = false;
}

void ReplyDevice::unplug() { device.dead = true; }

ssize_t ReplyDevice::read(void* buffer, size_t length)
{
    device.writes_since_read = 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const ssize_t result = device.next_fails() ? 0 : answer(out, length);
    trace_call("  device read ", out, length, result);
    return result;
}

ssize_t ReplyDevice::write(void* buffer, size_t length)
{
    // Counted before next_fails, so writes that fail count towards the limit too.
    if (++device.writes_since_read > kMaxWritesWithoutRead)
        fail("%llu device writes without a read", static_cast<unsigned long long>(device.writes_since_read));
    const ssize_t result = device.next_fails() ? 0 : static_cast<ssize_t>(length);
    trace_call("  device write", static_cast<const std::uint8_t*>(buffer), length, result);
    return result;
}

}  // namespace quorvel::fuzz
