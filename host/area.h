// Scan areas as people give them, in millimetres from the bed's top-left corner, and as
// the scanner takes them, in pixels at the scan resolution: one rounding rule for every
// front end.
#pragma once

#include <cstdint>
#include <string>

#include "host/client.h"

namespace quorvel::host {

inline constexpr double mm_per_inch = 25.4;

// The nearest whole pixel; a negative length is none.
std::uint32_t mm_to_pixels(double mm, std::uint32_t dpi);
double pixels_to_mm(std::uint32_t pixels, std::uint32_t dpi);
// To a tenth of a millimetre, for messages.
std::string mm_text(std::uint32_t pixels, std::uint32_t dpi);

// A source's bed, from the identity's size at the basic resolution.
struct BedMm {
    double width = 0, length = 0;
};
BedMm bed_mm(const Identity& identity, Source source);

struct MmArea {
    double left = 0, top = 0, right = 0, bottom = 0;
};

struct PixelArea {
    // Each edge at its nearest pixel, cut at the bed's far edges; a one-bit width is made
    // whole bytes, wider where the bed has room and narrower where it has not.
    Area area;
    Area bed;                     // the whole bed at the resolutions
    bool starts_outside = false;  // the left or top edge lies on or past the bed's far edge
    // The right or bottom edge lay more than half a millimetre past the bed's; less is
    // taken for rounding.
    bool past_right = false, past_bottom = false;
    std::uint32_t asked_width = 0;  // before the one-bit rounding
    bool empty() const { return area.width == 0 || area.height == 0; }
    bool width_rounded() const { return area.width != asked_width; }
};

PixelArea pixel_area(const Identity& identity, Source source, const MmArea& mm, std::uint32_t resolution_x,
                     std::uint32_t resolution_y, int depth);

}  // namespace quorvel::host
