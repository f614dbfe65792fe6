// The image an ideal scanner delivers for a scan: the document resampled to the host's
// resolution and area by area averaging, passed through the tone tables and the depth
// exactly as the device's own output path does, with no noise, no shading error and no
// misregistration. Scan tests compare the plug-in's output with it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "emulator/document.h"

namespace quorvel::emu {

enum class TruthMode : std::uint8_t { color, gray, red, green, blue };

struct TruthRequest {
    double res_main = 300, res_sub = 300;  // dpi
    std::uint32_t s_main = 0, s_sub = 0;   // area offset, host pixels and lines
    std::uint32_t a_main = 0, a_sub = 0;   // area size; 0: up to the document's edge
    TruthMode mode = TruthMode::color;
    int depth = 8;                         // 16, 8 or 1 (1: gray through the threshold)
    std::uint8_t threshold = 128;
    // 4096-entry tone tables of 12-bit values (red, green, blue); empty: no tone table.
    std::array<std::vector<std::uint16_t>, 3> tone;
    double background = 0.88;              // reflectance around the document (lid or backing)
};

struct Image {
    std::uint32_t width = 0, height = 0, channels = 3;
    int depth = 8;
    std::uint32_t bytes_per_line = 0;
    std::vector<std::uint8_t> data;
    // Sample of pixel (x, y), channel c (8 or 16 bits; 1-bit images give 0 or 1).
    std::uint32_t sample(std::uint32_t x, std::uint32_t y, std::uint32_t c = 0) const;
};

Image ground_truth(const Document* document, const TruthRequest& request);
// Area mean of the linear reflectance over a rectangle in inches, channel c.
double mean_reflectance(const Document* document, double x0, double y0, double x1, double y1, int c, double background);
// A 16-bit sample through a 12-bit tone table, as the device maps it.
std::uint16_t through_tone(const std::vector<std::uint16_t>& table, std::uint32_t v16);

}  // namespace quorvel::emu
