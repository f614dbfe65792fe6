#include "emulator/document.h"

#include <png.h>

#include <algorithm>
#include <cmath>

#include <cstdio>
#include <stdexcept>

namespace quorvel::emu {

Document::Document(int width, int height, double ppi)
    : width_(width), height_(height), ppi_(ppi),
      cached_y_(static_cast<std::size_t>(std::clamp(std::ceil(ppi * 2 / 75) + 16, 24.0, 128.0)), -1)
{
    cache_.resize(cached_y_.size() * 3 * static_cast<std::size_t>(width));
}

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

// 16-bit samples scaled to the maximum value.
class RasterDocument : public Document {
public:
    RasterDocument(int width, int height, double ppi, std::vector<std::uint16_t> samples)
        : Document(width, height, ppi), samples_(std::move(samples)) {}

protected:
    void draw_row(int y, float* rgb) const override
    {
        const std::uint16_t* src = samples_.data() + static_cast<std::size_t>(y) * 3 * width();
        for (int i = 0; i < 3 * width(); ++i) rgb[i] = src[i] * (1.0f / 65535.0f);
    }

private:
    std::vector<std::uint16_t> samples_;
};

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
    void draw_row(int y, float* rgb) const override
    {
        std::copy_n(rgb_.begin() + static_cast<std::ptrdiff_t>(y) * 3 * width(), 3 * width(), rgb);
    }

private:
    std::vector<float> rgb_;
};

}  // namespace

std::shared_ptr<Document> Document::uniform(std::array<float, 3> rgb, double width_inches, double height_inches,
                                            double ppi)
{
    return std::make_shared<UniformDocument>(rgb, static_cast<int>(width_inches * ppi + 0.5),
                                             static_cast<int>(height_inches * ppi + 0.5), ppi);
}

std::shared_ptr<Document> Document::from_pixels(int width, int height, double ppi, std::vector<float> rgb)
{
    if (rgb.size() != static_cast<std::size_t>(width) * height * 3)
        throw std::invalid_argument("pixel count does not match the size");
    return std::make_shared<PixelDocument>(width, height, ppi, std::move(rgb));
}

std::shared_ptr<Document> Document::load_png(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw std::runtime_error("cannot open " + path);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::fclose(file);
        throw std::runtime_error("out of memory reading " + path);
    }
    std::vector<std::uint16_t> samples;
    png_uint_32 width = 0, height = 0;
    double ppi = 300;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        throw std::runtime_error(path + " is not a readable PNG file");
    }
    png_init_io(png, file);
    // No gamma handling: the stored values are the reflectances.
    png_read_png(png, info, PNG_TRANSFORM_EXPAND | PNG_TRANSFORM_STRIP_ALPHA | PNG_TRANSFORM_PACKING, nullptr);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    int depth = png_get_bit_depth(png, info);
    int channels = png_get_channels(png, info);
    png_uint_32 res_x = 0, res_y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &res_x, &res_y, &unit) && unit == PNG_RESOLUTION_METER && res_x > 0)
        ppi = res_x * 0.0254;
    png_bytepp rows = png_get_rows(png, info);
    samples.resize(static_cast<std::size_t>(width) * height * 3);
    for (png_uint_32 y = 0; y < height; ++y)
        for (png_uint_32 x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                int source = channels >= 3 ? c : 0;
                std::size_t at = static_cast<std::size_t>(x) * channels + source;
                std::uint16_t v = depth == 16 ? static_cast<std::uint16_t>((rows[y][2 * at] << 8) | rows[y][2 * at + 1])
                                              : static_cast<std::uint16_t>(rows[y][at] * 257);
                samples[(static_cast<std::size_t>(y) * width + x) * 3 + c] = v;
            }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return std::make_shared<RasterDocument>(static_cast<int>(width), static_cast<int>(height), ppi, std::move(samples));
}

}  // namespace quorvel::emu
