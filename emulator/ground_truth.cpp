#include "emulator/ground_truth.h"

#include <algorithm>
#include <cmath>

namespace quorvel::emu {

std::uint32_t Image::sample(std::uint32_t x, std::uint32_t y, std::uint32_t c) const
{
    const std::uint8_t* line = data.data() + static_cast<std::size_t>(y) * bytes_per_line;
    if (depth == 1) return (line[x / 8] >> (7 - x % 8)) & 1;
    std::size_t i = static_cast<std::size_t>(x) * channels + c;
    return depth == 16 ? static_cast<std::uint32_t>(line[2 * i] | (line[2 * i + 1] << 8)) : line[i];
}

std::uint16_t through_tone(const std::vector<std::uint16_t>& table, std::uint32_t v16)
{
    if (table.empty()) return static_cast<std::uint16_t>(std::min<std::uint32_t>(v16, 65535));
    std::uint32_t v12 = table[std::min<std::uint32_t>(v16, 65535) >> 4] & 0x0FFF;
    return static_cast<std::uint16_t>((v12 << 4) | (v12 >> 8));
}

namespace {

// Weights of the document cells an interval [a, b) (in cells) covers, plus the part outside.
struct Span {
    int first = 0;
    std::vector<double> weight;
    double outside = 1;
};

Span span(double a, double b, int cells)
{
    Span s;
    double len = b - a;
    int i0 = std::max(0, static_cast<int>(std::floor(a)));
    int i1 = std::min(cells, static_cast<int>(std::ceil(b)));
    s.first = i0;
    double inside = 0;
    for (int i = i0; i < i1; ++i) {
        double w = std::max(0.0, std::min<double>(b, i + 1) - std::max<double>(a, i)) / len;
        s.weight.push_back(w);
        inside += w;
    }
    s.outside = std::max(0.0, 1.0 - inside);
    return s;
}

}  // namespace

double mean_reflectance(const Document* doc, double x0, double y0, double x1, double y1, int c, double background)
{
    if (!doc) return background;
    Span v = span(y0 * doc->ppi(), y1 * doc->ppi(), doc->height());
    Span h = span(x0 * doc->ppi(), x1 * doc->ppi(), doc->width());
    double sum = v.outside * background;
    for (std::size_t k = 0; k < v.weight.size(); ++k) {
        const float* row = doc->row(v.first + static_cast<int>(k));
        double line = h.outside * background;
        for (std::size_t j = 0; j < h.weight.size(); ++j) line += h.weight[j] * row[3 * (h.first + j) + c];
        sum += v.weight[k] * line;
    }
    return sum;
}

Image ground_truth(const Document* doc, const TruthRequest& q)
{
    Image img;
    std::uint32_t width = q.a_main, height = q.a_sub;
    if (doc && width == 0) width = static_cast<std::uint32_t>(doc->width_inches() * q.res_main) - q.s_main;
    if (doc && height == 0) height = static_cast<std::uint32_t>(doc->height_inches() * q.res_sub) - q.s_sub;
    img.width = width;
    img.height = height;
    img.channels = q.mode == TruthMode::color ? 3 : 1;
    img.depth = q.depth;
    img.bytes_per_line = q.depth == 1 ? width / 8 : width * img.channels * static_cast<std::uint32_t>(q.depth) / 8;
    img.data.assign(static_cast<std::size_t>(img.bytes_per_line) * height, 0);

    const bool need[3] = {q.mode != TruthMode::green && q.mode != TruthMode::blue,
                          q.mode != TruthMode::red && q.mode != TruthMode::blue,
                          q.mode != TruthMode::red && q.mode != TruthMode::green};
    std::vector<Span> columns(width);
    if (doc)
        for (std::uint32_t i = 0; i < width; ++i)
            columns[i] = span((q.s_main + i) / q.res_main * doc->ppi(), (q.s_main + i + 1) / q.res_main * doc->ppi(),
                              doc->width());
    std::vector<double> tmp(doc ? static_cast<std::size_t>(doc->width()) * 3 : 0);
    std::vector<std::uint32_t> v16(static_cast<std::size_t>(width) * 3);
    for (std::uint32_t j = 0; j < height; ++j) {
        Span rows = doc ? span((q.s_sub + j) / q.res_sub * doc->ppi(), (q.s_sub + j + 1) / q.res_sub * doc->ppi(),
                               doc->height())
                        : Span{};
        std::fill(tmp.begin(), tmp.end(), 0.0);
        for (std::size_t k = 0; k < rows.weight.size(); ++k) {
            const float* row = doc->row(rows.first + static_cast<int>(k));
            for (std::size_t x = 0; x < tmp.size(); ++x) tmp[x] += rows.weight[k] * row[x];
        }
        for (std::uint32_t i = 0; i < width; ++i)
            for (int c = 0; c < 3; ++c) {
                if (!need[c]) continue;
                double r = rows.outside * q.background;
                if (doc) {
                    const Span& h = columns[i];
                    double inside = 0;
                    for (std::size_t m = 0; m < h.weight.size(); ++m) inside += h.weight[m] * tmp[3 * (h.first + m) + c];
                    r += inside + h.outside * (1.0 - rows.outside) * q.background;
                }
                auto raw = static_cast<std::uint32_t>(std::clamp(std::lround(r * 65535), 0L, 65535L));
                v16[3 * i + c] = through_tone(q.tone[c], raw);
            }
        std::uint8_t* line = img.data.data() + static_cast<std::size_t>(j) * img.bytes_per_line;
        for (std::uint32_t i = 0; i < width; ++i) {
            auto out = [&](std::uint32_t c) { return q.depth == 16 ? v16[3 * i + c] : v16[3 * i + c] >> 8; };
            std::uint32_t value[3] = {out(0), out(1), out(2)};
            if (q.mode == TruthMode::color) {
                for (int c = 0; c < 3; ++c) {
                    if (q.depth == 16) line[6 * i + 2 * c] = static_cast<std::uint8_t>(value[c]), line[6 * i + 2 * c + 1] = static_cast<std::uint8_t>(value[c] >> 8);
                    else line[3 * i + c] = static_cast<std::uint8_t>(value[c]);
                }
                continue;
            }
            std::uint32_t g = q.mode == TruthMode::gray ? (value[0] + 3 * value[1] + value[2]) / 5
                              : value[q.mode == TruthMode::red ? 0 : q.mode == TruthMode::green ? 1 : 2];
            if (q.depth == 16) line[2 * i] = static_cast<std::uint8_t>(g), line[2 * i + 1] = static_cast<std::uint8_t>(g >> 8);
            else if (q.depth == 8) line[i] = static_cast<std::uint8_t>(g);
            else if (i / 8 < img.bytes_per_line && g >= q.threshold) line[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        }
    }
    return img;
}

}  // namespace quorvel::emu
