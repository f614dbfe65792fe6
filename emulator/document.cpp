/*
 * Serves the rows of an original through a small ring of cached rows that the subclasses fill on
 * demand. row() picks a slot by y modulo the slot count and calls draw_row only when the slot
 * holds another row.
 */
#include "emulator/document.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorvel::emu {

// At 600 ppi this gives 16 + 16 = 32 slots; at 100 ppi 3 + 16 = 19 is raised to 24. The cache is
// sized in the body because it depends on the slot count.
Document::Document(int width, int height, double ppi)
    : width_(width), height_(height), ppi_(ppi),
      cached_y_(static_cast<std::size_t>(std::clamp(std::ceil(ppi * 2 / 75) + 16, 24.0, 128.0)), -1)
{
    cache_.resize(cached_y_.size() * 3 * static_cast<std::size_t>(width));
}

// The pointer holds until another row lands in the same slot: with 32 slots, row 40 overwrites row
// 8.
const float* Document::row(int y) const
{
    const int slot = y % static_cast<int>(cached_y_.size());
    float* rgb = cache_.data() + static_cast<std::size_t>(slot) * 3 * width_;
    if (cached_y_[slot] != y) {
        draw_row(y, rgb);
        cached_y_[slot] = y;
    }
    return rgb;
}

namespace {

class UniformDocument : public Document {
public:
    UniformDocument(std::array<float, 3> rgb, int width, int height, double ppi)
        : Document(width, height, ppi), rgb_(rgb) {}

protected:
    void draw_row(int, float* rgb) const override
    {
        for (int x = 0; x < width(); ++x)
            for (int c = 0; c < 3; ++c) rgb[3 * x + c] = rgb_[c];
    }

private:
    std::array<float, 3> rgb_;
};

class PixelDocument : public Document {
public:
    PixelDocument(int width, int height, double ppi, std::vector<float> rgb)
        : Document(width, height, ppi), rgb_(std::move(rgb)) {}

protected:
    // Copies one row out of the full image, so y must be inside the height.
    void draw_row(int y, float* rgb) const override
    {
        std::copy_n(rgb_.begin() + static_cast<std::ptrdiff_t>(y) * 3 * width(), 3 * width(), rgb);
    }

private:
    std::vector<float> rgb_;
};

}  // namespace

// Adding 0.5 rounds the pixel size to the nearest integer.
std::shared_ptr<Document> Document::uniform(std::array<float, 3> rgb, double width_inches, double height_inches,
                                            double ppi)
{
    return std::make_shared<UniformDocument>(rgb, static_cast<int>(width_inches * ppi + 0.5),
                                             static_cast<int>(height_inches * ppi + 0.5), ppi);
}

// Widening before multiplying keeps the product out of int range limits.
std::shared_ptr<Document> Document::from_pixels(int width, int height, double ppi, std::vector<float> rgb)
{
    if (rgb.size() != static_cast<std::size_t>(width) * height * 3)
        throw std::invalid_argument("pixel count does not match the size");
    return std::make_shared<PixelDocument>(width, height, ppi, std::move(rgb));
}

}  // namespace quorvel::emu
