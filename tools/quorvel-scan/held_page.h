// A feeder page held back until it has ended, for what only its end tells: where the paper
// ended (the scanner paints every line after it white, every byte 0xFF) and whether the
// page is blank. The lines wait in an unnamed temporary file, so a long page does not stay
// in memory.
#pragma once

#include <cstdio>
#include <vector>

#include "host/client.h"
#include "host/image_writer.h"

namespace quorvel::scan {

class HeldPage {
public:
    HeldPage() = default;
    ~HeldPage();
    HeldPage(const HeldPage&) = delete;
    HeldPage& operator=(const HeldPage&) = delete;

    // Throws HostError when the temporary file cannot be made.
    void begin(const host::PageFormat& format);
    void add(const std::uint8_t* lines, std::size_t count);

    const host::PageFormat& format() const { return format_; }
    std::uint32_t lines() const { return lines_; }
    // The lines up to the last one that is not all white; every line when all are, for then
    // the paper did not reach into the area at all.
    std::uint32_t paper_lines() const;
    // The share of ink, in per cent, in the first `lines` lines without a tenth of the page
    // at each edge: pixels whose darkest sample is below 3/4 of white (a black pixel in
    // lineart).
    double ink(std::uint32_t lines) const;
    // The first `lines` lines, in pieces, to the writer's page.
    void replay(std::uint32_t lines, ImageWriter& writer);

private:
    std::uint32_t count_ink(const std::uint8_t* line) const;

    host::PageFormat format_;
    std::FILE* spool_ = nullptr;
    std::uint32_t lines_ = 0;
    std::uint32_t last_paper_ = 0;  // 1 + the last line with a byte that is not 0xFF
    std::uint32_t inner_first_ = 0, inner_end_ = 0;  // the pixels ink is counted in
    std::vector<std::uint32_t> ink_;                 // per line
    std::vector<std::uint8_t> piece_;                // replay buffer
};

}  // namespace quorvel::scan
