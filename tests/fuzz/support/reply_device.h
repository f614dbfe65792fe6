// A device whose every reply comes from the fuzz input, for the targets that fuzz what the
// plug-in reads.
//   a read of up to 16 bytes takes them from the input; a longer read (blocks, tables)
//   takes a mode byte: 0 all bytes one value (the next byte), 1 a ramp from the next byte,
//   2 the bytes themselves, 3 a failed read; mode bit 2 takes the last 8 bytes (a block
//   trailer) from the input in any mode.
// A read the input cannot answer fails, and so does every transfer after it: a device that
// answers "busy" forever is bounded by the input's end. Writes succeed, except the
// transfers listed as failing; a plug-in that writes without end fails the input.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "support/input.h"

namespace quorvel::fuzz {

struct ReplyDevice {
    static constexpr std::size_t kSmallRead = 16;
    static constexpr std::size_t kTrailer = 8;

    // Starts a device on these replies; `failing` lists callback transfers (0 = the first
    // read or write) that return 0.
    static void start(Input& replies, std::vector<std::uint64_t> failing = {});
    // From now on every transfer fails.
    static void unplug();

    static ssize_t read(void* buffer, size_t length);
    static ssize_t write(void* buffer, size_t length);
};

}  // namespace quorvel::fuzz
