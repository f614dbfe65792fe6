/*
 * Converts between millimetres and pixels, and fits an area given in millimetres onto a source's
 * bed. pixel_area rounds each edge, records which edges miss the bed, then cuts the area to it and
 * adjusts one-bit widths. The bed comes from full_area, so it is rounded down as it is for
 * whole-bed scans.
 */
#include "host/area.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorvel::host {

// 10 mm at 300 dpi is 118.11 and gives 118. Zero and negative lengths give 0 before the cast to
// unsigned.
std::uint32_t mm_to_pixels(double mm, std::uint32_t dpi) {
    return mm <= 0 ? 0 : static_cast<std::uint32_t>(std::llround(mm * dpi / mm_per_inch));
}

double pixels_to_mm(std::uint32_t pixels, std::uint32_t dpi) { return dpi == 0 ? 0 : pixels * mm_per_inch / dpi; }

std::string mm_text(std::uint32_t pixels, std::uint32_t dpi) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", pixels_to_mm(pixels, dpi));
    return text;
}

BedMm bed_mm(const Identity& identity, Source source) {
    const bool feeder = source == Source::feeder;
    return {pixels_to_mm(feeder ? identity.feeder_width : identity.flatbed_width, identity.basic_resolution),
            pixels_to_mm(feeder ? identity.feeder_length : identity.flatbed_length, identity.basic_resolution)};
}

PixelArea pixel_area(const Identity& identity, Source source, const MmArea& mm, std::uint32_t resolution_x,
                     std::uint32_t resolution_y, int depth) {
    PixelArea p;
    p.bed = full_area(identity, source, resolution_x, resolution_y);
    // Edges are rounded rather than sizes, so two areas that share an edge in millimetres also
    // share it in pixels.
    const std::uint32_t x0 = mm_to_pixels(mm.left, resolution_x), y0 = mm_to_pixels(mm.top, resolution_y);
    const std::uint32_t x1 = mm_to_pixels(mm.right, resolution_x), y1 = mm_to_pixels(mm.bottom, resolution_y);
    p.starts_outside = x0 >= p.bed.width || y0 >= p.bed.height;
    // At 300 dpi the half millimetre is 5.9, so 6 pixels: an edge up to 6 pixels past the bed is
    // cut without being flagged.
    p.past_right = x1 > p.bed.width + mm_to_pixels(0.5, resolution_x);
    p.past_bottom = y1 > p.bed.height + mm_to_pixels(0.5, resolution_y);
    // The area stays zero here, so empty() holds too, and the subtractions below never start
    // beyond the bed.
    if (p.starts_outside) return p;
    const std::uint32_t right = std::min(x1, p.bed.width), bottom = std::min(y1, p.bed.height);
    std::uint32_t width = right > x0 ? right - x0 : 0;
    p.asked_width = width;
    // A width of 101 becomes 104, or 96 where 104 would pass the bed's edge. Below 8 pixels with
    // no room to grow it becomes 0, which empty() reports.
    if (depth == 1 && width % 8 != 0) {
        const std::uint32_t up = width + 8 - width % 8;
        width = x0 + up <= p.bed.width ? up : width - width % 8;
    }
    p.area = {x0, y0, width, bottom > y0 ? bottom - y0 : 0};
    return p;
}

}  // namespace quorvel::host
