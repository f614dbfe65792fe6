/*
 * Computes the pixels a scan request should yield from the document's reflectance. ground_truth
 * settles the image size and the document columns under each output pixel once, then builds each
 * line: rows are summed into tmp, columns are summed from tmp, and the result is scaled to 16
 * bits, toned and packed. span supplies the area weights in both directions, and whatever falls
 * outside the document takes the background value. mean_reflectance applies the same weights to a
 * single rectangle, and sample reads a value back from the packed layout.
 */
#include "emulator/ground_truth.h"

#include <algorithm>
#include <cmath>

#include "emulator/lanes.h"

namespace quorvel::emu {

std::uint32_t Image::sample(std::uint32_t x, std::uint32_t y, std::uint32_t c) const
{
    // Nothing is checked here: x, y and c must lie inside the stored data. In line art the
    // leftmost pixel is the highest bit, so x = 10 reads bit 5 of byte 1.
    const std::uint8_t* line = data.data() + static_cast<std::size_t>(y) * bytes_per_line;
    if (depth == 1) return (line[x / 8] >> (7 - x % 8)) & 1;
    std::size_t i = static_cast<std::size_t>(x) * channels + c;
    return depth == 16 ? static_cast<std::uint32_t>(line[2 * i] | (line[2 * i + 1] << 8)) : line[i];
}

std::uint16_t through_tone(const std::vector<std::uint16_t>& table, std::uint32_t v16)
{
    if (table.empty()) return static_cast<std::uint16_t>(std::min<std::uint32_t>(v16, 65535));
    // The index reaches 4095, so a table that is not empty needs 4096 entries. Repeating the top
    // four bits at the bottom spreads 12 bits over the full 16-bit range: 0xFFF becomes 0xFFFF and
    // 0x800 becomes 0x8008.
    std::uint32_t v12 = table[std::min<std::uint32_t>(v16, 65535) >> 4] & 0x0FFF;
    return static_cast<std::uint16_t>((v12 << 4) | (v12 >> 8));
}

namespace {

// Weights of the document cells an interval [a, b) (in cells) covers, plus the part outside.
struct Span {
    // The cell that weight[0] belongs to; the other weights follow for consecutive cells.
    int first = 0;
    std::vector<double> weight;
    // Starts at 1 so that a default Span, as used without a document, gives everything to the
    // background.
    double outside = 1;
};

Span span(double a, double b, int cells)
{
    Span s;
    double len = b - a;
    // The interval must have b > a, since the weights are divided by its length. For [1.5, 3.25)
    // the cells 1, 2 and 3 get 0.5, 1 and 0.25 over 1.75, about 0.286, 0.571 and 0.143. An
    // interval wholly off the document leaves i1 <= i0 and so no weights.
    int i0 = std::max(0, static_cast<int>(std::floor(a)));
    int i1 = std::min(cells, static_cast<int>(std::ceil(b)));
    s.first = i0;
    double inside = 0;
    for (int i = i0; i < i1; ++i) {
        double w = std::max(0.0, std::min<double>(b, i + 1) - std::max<double>(a, i)) / len;
        s.weight.push_back(w);
        inside += w;
    }
    // Rounding can push the sum of the weights slightly above 1; the clamp keeps the background
    // from getting a negative share.
    s.outside = std::max(0.0, 1.0 - inside);
    return s;
}

}  // namespace

double mean_reflectance(const Document* doc, double x0, double y0, double x1, double y1, int c, double background)
{
    if (!doc) return background;
    Span v = span(y0 * doc->ppi(), y1 * doc->ppi(), doc->height());
    Span h = span(x0 * doc->ppi(), x1 * doc->ppi(), doc->width());
    // The background enters twice: once for the part above or below the document, and inside each
    // row for the part beside it. Together with the cell weights the shares add up to 1.
    double sum = v.outside * background;
    for (std::size_t k = 0; k < v.weight.size(); ++k) {
        const float* row = doc->row(v.first + static_cast<int>(k));
        double line = h.outside * background;
        for (std::size_t j = 0; j < h.weight.size(); ++j) line += h.weight[j] * row[3 * (h.first + j) + c];
        sum += v.weight[k] * line;
    }
    return sum;
}

namespace {

// std::clamp(std::lround(x), 0L, 65535L) without the library call: lround rounds halves
// away from zero, and below 0 (or for NaN) the clamp gives 0. Two at a time on lanes.
void round_to_16(const double* x, std::uint32_t n, std::uint32_t* out)
{
    std::uint32_t i = 0;
    for (; i + 2 <= n; i += 2) lanes::round_to_16(x + i, out + i);
    // The lane version reads and writes two values, so an odd last one is paired with a zero whose
    // result is dropped.
    if (i < n) {
        const double last[2] = {x[i], 0};
        std::uint32_t rounded[2];
        lanes::round_to_16(last, rounded);
        out[i] = rounded[0];
    }
}

// tmp[x] for x in [x0, x1): the rows' weighted sum, row by row in order from `first` on
// (0 for the first pass), `kRows` rows per pass so the loop runs straight through.
template <int kRows>
void add_rows(const float* const* rows, const double* weight, bool first, std::size_t x0, std::size_t x1, double* tmp)
{
    // An array cannot have length zero, so kRows = 0 still gets one unused slot.
    const float* row[kRows > 0 ? kRows : 1];
    double w[kRows > 0 ? kRows : 1];
    for (int k = 0; k < kRows; ++k) row[k] = rows[k], w[k] = weight[k];
    // The first pass overwrites tmp, which is why nobody clears it between output lines. Later
    // passes carry on from the stored sum, adding one row at a time, so the order of additions is
    // that of a single loop over the rows.
    if (first) {
        for (std::size_t x = x0; x < x1; ++x) {
            double sum = 0.0;
            for (int k = 0; k < kRows; ++k) sum += w[k] * row[k][x];
            tmp[x] = sum;
        }
    } else {
        for (std::size_t x = x0; x < x1; ++x) {
            double sum = tmp[x];
            for (int k = 0; k < kRows; ++k) sum += w[k] * row[k][x];
            tmp[x] = sum;
        }
    }
}

}  // namespace

Image ground_truth(const Document* doc, const TruthRequest& q)
{
    Image img;
    std::uint32_t width = q.a_main, height = q.a_sub;
    // A size of 0 means the rest of the document past the offset: 8.5 inches at 300 dpi with
    // offset 100 gives 2450. The subtraction is unsigned, so the offset must lie within the
    // document. Without a document a size of 0 stays 0 and the image is empty.
    if (doc && width == 0) width = static_cast<std::uint32_t>(doc->width_inches() * q.res_main) - q.s_main;
    if (doc && height == 0) height = static_cast<std::uint32_t>(doc->height_inches() * q.res_sub) - q.s_sub;
    img.width = width;
    img.height = height;
    // Line art is one bit of gray whatever the mode asks for.
    img.channels = q.mode == TruthMode::color && q.depth != 1 ? 3 : 1;
    img.depth = q.depth;
    // Line art stores whole bytes only: a width of 20 gives 2 bytes, and the packing loop below
    // leaves out the last 4 pixels.
    img.bytes_per_line = q.depth == 1 ? width / 8 : width * img.channels * static_cast<std::uint32_t>(q.depth) / 8;
    img.data.assign(static_cast<std::size_t>(img.bytes_per_line) * height, 0);

    // In a single-colour mode the other two colours never reach the output, so their tone tables
    // are skipped.
    const bool need[3] = {q.mode != TruthMode::green && q.mode != TruthMode::blue,
                          q.mode != TruthMode::red && q.mode != TruthMode::blue,
                          q.mode != TruthMode::red && q.mode != TruthMode::green};
    // Each host pixel's document columns, flattened, and the columns any of them covers.
    std::vector<std::uint32_t> col_first(width), col_count(width), col_at(width);
    std::vector<double> col_outside(width, 1.0), col_weight;
    std::size_t lo = 0, hi = 0;
    if (doc) {
        // lo starts at the far edge and hi at 0, so the first pixel that covers a column sets
        // both.
        lo = static_cast<std::size_t>(doc->width());
        for (std::uint32_t i = 0; i < width; ++i) {
            Span h = span((q.s_main + i) / q.res_main * doc->ppi(), (q.s_main + i + 1) / q.res_main * doc->ppi(), doc->width());
            col_first[i] = static_cast<std::uint32_t>(h.first);
            col_count[i] = static_cast<std::uint32_t>(h.weight.size());
            col_at[i] = static_cast<std::uint32_t>(col_weight.size());
            col_outside[i] = h.outside;
            col_weight.insert(col_weight.end(), h.weight.begin(), h.weight.end());
            if (!h.weight.empty()) {
                lo = std::min(lo, static_cast<std::size_t>(h.first));
                hi = std::max(hi, static_cast<std::size_t>(h.first) + h.weight.size());
            }
        }
        // If no pixel touches the document, lo is still the document width and hi is 0; this makes
        // the range empty instead of reversed.
        lo = std::min(lo, hi);
    }
    // The tone tables composed with the 12-bit output: the 16-bit value of each v >> 4.
    std::array<std::vector<std::uint16_t>, 3> tone;
    for (int c = 0; c < 3; ++c) {
        if (q.tone[c].empty()) continue;
        tone[c].resize(4096);
        for (std::uint32_t i = 0; i < 4096; ++i) {
            // Entries missing from a short table count as 0, so the composed table has 4096
            // entries whatever its source and the lookup by v >> 4 stays inside it.
            std::uint32_t v12 = (i < q.tone[c].size() ? q.tone[c][i] : 0) & 0x0FFF;
            tone[c][i] = static_cast<std::uint16_t>((v12 << 4) | (v12 >> 8));
        }
    }
    const std::uint16_t* toned[3] = {tone[0].empty() ? nullptr : tone[0].data(), tone[1].empty() ? nullptr : tone[1].data(),
                                     tone[2].empty() ? nullptr : tone[2].data()};
    // Indexed by document column, three colours each; only the columns from lo up to hi are
    // written and read.
    std::vector<double> tmp(doc ? static_cast<std::size_t>(doc->width()) * 3 : 0);
    std::vector<double> scaled(static_cast<std::size_t>(width) * 3);
    std::vector<std::uint32_t> v16(scaled.size());
    for (std::uint32_t j = 0; j < height; ++j) {
        Span rows = doc ? span((q.s_sub + j) / q.res_sub * doc->ppi(), (q.s_sub + j + 1) / q.res_sub * doc->ppi(),
                               doc->height())
                        : Span{};
        // Vertical box: the rows in order, four per pass (the document caches far more rows).
        for (std::size_t k0 = 0; k0 < rows.weight.size() || k0 == 0; k0 += 4) {
            // The loop runs once even without rows: count is then 0 and add_rows<0> zeroes the
            // range, which would otherwise keep the previous line's sums. Seven rows run as a pass
            // of four and a pass of three.
            const std::size_t count = std::min<std::size_t>(4, rows.weight.size() - std::min(k0, rows.weight.size()));
            const float* row[4];
            for (std::size_t k = 0; k < count; ++k) row[k] = doc->row(rows.first + static_cast<int>(k0 + k));
            const double* w = rows.weight.data() + k0;
            const bool first = k0 == 0;
            // Turns the run-time count into a template argument, so that the inner loops have a
            // fixed length.
            switch (count) {
            case 0: add_rows<0>(row, w, first, 3 * lo, 3 * hi, tmp.data()); break;
            case 1: add_rows<1>(row, w, first, 3 * lo, 3 * hi, tmp.data()); break;
            case 2: add_rows<2>(row, w, first, 3 * lo, 3 * hi, tmp.data()); break;
            case 3: add_rows<3>(row, w, first, 3 * lo, 3 * hi, tmp.data()); break;
            default: add_rows<4>(row, w, first, 3 * lo, 3 * hi, tmp.data()); break;
            }
            if (rows.weight.empty()) break;
        }
        // Then each host pixel's columns, the three colours side by side (each its own sum in
        // column order), through the tone table.
        const double above = rows.outside * q.background;
        for (std::uint32_t i = 0; i < width; ++i) {
            double r[3] = {above, above, above};
            if (doc) {
                const double* w = col_weight.data() + col_at[i];
                const double* t = tmp.data() + 3 * static_cast<std::size_t>(col_first[i]);
                double inside[3] = {0, 0, 0};
                auto add = [&](std::uint32_t m) {
                    inside[0] += w[m] * t[3 * m], inside[1] += w[m] * t[3 * m + 1], inside[2] += w[m] * t[3 * m + 2];
                };
                switch (col_count[i]) {  // mostly one to three columns
                case 0: break;
                case 1: add(0); break;
                case 2: add(0), add(1); break;
                case 3: add(0), add(1), add(2); break;
                default:
                    for (std::uint32_t m = 0; m < col_count[i]; ++m) add(m);
                }
                // tmp already carries the row weights, so the columns beside the document must be
                // scaled by the rows' inside share too. With a quarter of the pixel above the
                // document and half of it beside, the background gets 0.25 + 0.5 * 0.75 = 0.625
                // and the document 0.375.
                const double beside = col_outside[i] * (1.0 - rows.outside) * q.background;
                for (int c = 0; c < 3; ++c) r[c] += inside[c] + beside;
            }
            for (int c = 0; c < 3; ++c) scaled[3 * i + c] = r[c] * 65535;
        }
        round_to_16(scaled.data(), 3 * width, v16.data());
        for (int c = 0; c < 3; ++c)
            if (need[c] && toned[c])
                for (std::uint32_t i = 0; i < width; ++i) v16[3 * i + c] = toned[c][v16[3 * i + c] >> 4];
        // Depth and mode: 16 bits little-endian or the high byte; gray (R + 3 G + B) / 5 of
        // those, or one colour; line art the gray against the threshold, MSB first.
        std::uint8_t* line = img.data.data() + static_cast<std::size_t>(j) * img.bytes_per_line;
        // Below 16 bits the samples are cut to their high bytes before the gray mix, and the order
        // matters: red 0x04FF, green 0 and blue 0x00FF give 0, while mixing first and cutting
        // afterwards would give 1. Line art therefore compares 8-bit values with the threshold.
        const int shift = q.depth == 16 ? 0 : 8;
        if (img.channels == 3) {
            if (q.depth == 16)
                for (std::uint32_t k = 0; k < 3 * width; ++k)
                    line[2 * k] = static_cast<std::uint8_t>(v16[k]), line[2 * k + 1] = static_cast<std::uint8_t>(v16[k] >> 8);
            else
                for (std::uint32_t k = 0; k < 3 * width; ++k) line[k] = static_cast<std::uint8_t>(v16[k] >> 8);
            continue;
        }
        // Gray and colour modes also end up with 2 here, but they take the mix below and do not
        // use it.
        const int one = q.mode == TruthMode::red ? 0 : q.mode == TruthMode::green ? 1 : 2;
        for (std::uint32_t i = 0; i < width; ++i) {
            const std::uint32_t* v = &v16[3 * i];
            // Colour mode gets this far only for line art, which has a single channel.
            const bool gray = q.mode == TruthMode::gray || q.mode == TruthMode::color;
            std::uint32_t g = gray ? ((v[0] >> shift) + 3 * (v[1] >> shift) + (v[2] >> shift)) / 5 : v[one] >> shift;
            if (q.depth == 16) line[2 * i] = static_cast<std::uint8_t>(g), line[2 * i + 1] = static_cast<std::uint8_t>(g >> 8);
            else if (q.depth == 8) line[i] = static_cast<std::uint8_t>(g);
            else if (i / 8 < img.bytes_per_line && g >= q.threshold) line[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        }
    }
    return img;
}

}  // namespace quorvel::emu
